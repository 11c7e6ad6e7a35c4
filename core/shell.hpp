// Shell command analysis: reads a Bash or PowerShell command line into its simple commands and
// records what they read, write, delete, kill and contact, with reasons and risk flags.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirq::shell {

enum class ShellFlavor { Bash = 0, PowerShell = 1 };

struct ShellReason {
  std::string category;  // "write", "delete", "destructive", "network", ...
  std::string text;
  bool operator==(const ShellReason&) const = default;
};

struct ParsedCommand {
  std::string program;            // normalised; empty when the first word normalises to nothing
  std::vector<std::string> args;  // as written after quote removal
  bool operator==(const ParsedCommand&) const = default;
};

// A program a simple command finally runs, behind the programs that run others (env, sudo,
// timeout, ...), with what it is given.
struct StartedProgram {
  std::string word;     // as written: a name or a path
  std::string program;  // normalised
  std::vector<std::string> args;
  // The variables set for it: NAME=value before it or handed to env.
  std::vector<std::string> variables;
  bool operator==(const StartedProgram&) const = default;
};

// Processes a kill picks by what they are rather than by number: a pkill or killall pattern, or
// a lookup (pgrep, pidof) whose answer a kill is handed when it runs. Matched against the
// processes running when the command is decided.
struct ProcessPattern {
  std::string pattern;       // empty: every process of the user
  bool full = false;         // against the whole command line (pkill -f), else the process name
  bool exact = false;        // the whole name or line must match
  bool regex = true;         // an extended regular expression; else the literal name
  bool ignore_case = false;
  bool lookup = false;       // found by a lookup whose answer the kill gets when it runs
  int port = 0;              // above 0: instead, the processes with a socket on this port (lsof -t -i:N)
  bool operator==(const ProcessPattern&) const = default;
};

// Every list keeps insertion order and holds no duplicates; flags only ever rise. Paths are as
// written, except that a relative one named after a "cd" in the same line is joined to its folder.
struct ShellAnalysis {
  std::vector<ParsedCommand> commands;
  std::vector<StartedProgram> started;
  std::vector<std::string> hosts;
  std::vector<std::string> urls;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> deletes;
  std::vector<std::string> kills;
  // Folders read with everything below them (grep -r, tar c, cp -r, find ROOT -exec): a file
  // below one counts as read.
  std::vector<std::string> tree_reads;
  // Folders written anywhere below (tar x -C, unzip -d, cp -r into, find ROOT -exec|-delete): a
  // file below one counts as written.
  std::vector<std::string> tree_writes;
  std::vector<ShellReason> reasons;
  // What deletes act on that the command does not name ("files found by find"): any of them
  // may be a protected file.
  std::vector<std::string> unknown_deletes;
  // Words handed to programs Mirq does not know as readers, writers or the like (tar cz ~/.ssh,
  // base64 key.pem, the string literals of inline code): any of them may be a path they read.
  std::vector<std::string> operands;
  // The string literals of inline code (python -c, node -e): the code may write any of them
  // (open(p, 'w'), shutil.copy), so a guardrail file among them counts as written.
  std::vector<std::string> code_literals;
  // Words of the commands that find a kill's targets when it runs (kill $(pgrep NAME), the
  // commands piped into xargs kill), split at everything but letters, digits, ".", "_" and "-":
  // any of them may name the process.
  std::vector<std::string> kill_lookups;
  std::vector<ProcessPattern> process_patterns;
  // Processes and X windows named by number that the command signals, closes or sends input to:
  // a pid, "-N" for process group N, "-1" for every process the user may signal; window ids as
  // written (decimal or 0x hex). Only the caller can tell whether one of them is Mirq's.
  std::vector<std::string> pids;
  std::vector<std::string> window_ids;
  // Words whose text the command can hand back to the agent: printed where the agent reads the
  // output, written changed (encoded, reversed, computed) into a file it may read back, or put
  // on the clipboard. A placeholder filled in among them comes back as its value.
  std::vector<std::string> carried;
  // The variables the line assigns or exports anywhere (export NAME=value, NAME=value alone,
  // declare -x NAME): a program it starts may get them.
  std::vector<std::string> variables;
  // A kill whose targets are known only when it runs and not from a lookup read as process
  // patterns (kill $PID, kill $(cat server.pid)).
  bool kill_unknown = false;
  // What its own words show it does to Mirq: closes or kills Mirq's windows or calls Mirq's tray
  // item on the session bus (stops it); sends input to Mirq's windows or presses Mirq's keys.
  bool stops_mirq = false;
  bool steers_mirq = false;
  bool synthetic_input = false;  // types, clicks or moves the pointer as if the user did
  // Some command of the line looks Mirq's windows up (xdotool search --name Mirq), and some
  // closes windows or acts on them: together they reach Mirq even when the lookup's answer is
  // handed over only when the line runs (xdotool windowkill $(xdotool search --name Mirq)).
  bool looks_up_mirq_windows = false;
  bool closes_windows = false;
  bool acts_on_windows = false;
  bool network = false;
  bool destructive = false;
  bool privilege = false;
  bool install = false;
  // Reaches into the desktop session the agent shares with the user: its windows, input,
  // clipboard, session bus, keyring or login scripts (the reasons of category "session" say how).
  bool session = false;
  bool pipe_to_shell = false;
  bool obfuscated = false;
  bool unparseable = false;
};

// Command words that run a known program under a name of its own (a copy or link of xdotool
// at ~/proj/xd): the word as written and the program it is.
using ProgramAliases = std::vector<std::pair<std::string, std::string>>;

// Never fails: what cannot be read is marked `unparseable`, hidden content `obfuscated`. A word
// of `aliases` is read as the program it names.
ShellAnalysis analyze_command(std::string_view text, ShellFlavor flavor,
                              const ProgramAliases* aliases = nullptr);

// The programs whose rules go by their name alone: those that reach the desktop session (its
// processes, windows, input, session bus, clipboard, keyring and schedulers) and the shells
// that run the text they are given. A copy of one under another name is judged as that one.
std::span<const std::string_view> tools_judged_by_name();

}  // namespace mirq::shell
