// What the shell reader's own sources share: the lexer's tokens, the grouper's pipelines, the
// analysis state and the per-program rules they hand each simple command to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell.hpp"

namespace mirq::shell {

inline constexpr std::size_t kMaxCommandBytes = 200000;
inline constexpr int kMaxDepth = 17;  // levels 0..16 are read

std::string normalize_program(std::string_view word, ShellFlavor flavor);
void add_reason(ShellAnalysis& analysis, std::string_view category, std::string_view text);
void push_unique(std::vector<std::string>& list, std::string_view text);
void add_host(ShellAnalysis& analysis, std::string_view text);

// "-o file", "-o=file" and "-OutFile:file" all yield "file"; names are lower case.
std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::initializer_list<std::string_view> names);
bool is_eval(std::string_view program);
bool is_dangerous_delete_target(std::string_view operand);
std::string delete_reason_text(const ShellAnalysis& analysis, bool recursive);
std::string install_reason_text(std::size_t count, std::string_view kind);

namespace detail {

inline bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An option word: it starts with "-".
inline bool starts_with_dash(std::string_view s) { return !s.empty() && s[0] == '-'; }
// The words from `from` on, joined by single blanks.
std::string join(std::span<const std::string> words, std::size_t from = 0);
// One of the lowered words is `value`.
bool any_equals(const std::vector<std::string>& lowered, std::string_view value);

// ---- tokens ----

enum class Kind : std::uint8_t { Word, Op, Redirect };
enum class Op : std::uint8_t { AndAnd, OrOr, Pipe, Amp, Semi, Newline, CaseEnd, Open, Close };
enum class Redir : std::uint8_t { In, Out, Append, OutDup, InDup, HereDoc, HereString };

struct Token {
  Kind kind;
  std::uint8_t code;
  bool plain;        // a word written without quotes, escapes or expansions (reserved words)
  std::string text;  // of a ">" redirection: the descriptor written before it, if any
  std::size_t heredoc = 0;
  bool assignment = false;  // begins with an unquoted NAME= (Bash)
  // The substitution texts ($(...), `...`) met while this word was read: subs[sub_begin, sub_end).
  std::size_t sub_begin = 0;
  std::size_t sub_end = 0;
};

struct HereDoc {
  std::string delimiter;
  bool quoted;
  std::string body;
};

struct Lexed {
  std::vector<Token> tokens;
  std::vector<std::string> subs;  // texts of command substitutions and script blocks
  std::vector<HereDoc> heredocs;
  bool unparseable = false;
  bool obfuscated = false;
};
Lexed lex(std::string_view text, ShellFlavor flavor);

// ---- pipelines ----

struct SimpleCommand {
  std::vector<std::string> assignments;  // leading NAME=value words (Bash)
  std::vector<std::string> words;
  std::vector<std::string> outputs;
  std::vector<std::string> stdout_files;  // the outputs that take the standard output
  std::vector<std::string> inputs;
  std::vector<std::string_view> stdin_texts;  // here-document bodies and here-strings
  // The substitution texts held by the words and assignments: subs[sub_begin, sub_end).
  std::size_t sub_begin = 0;
  std::size_t sub_end = 0;
  bool empty() const { return assignments.empty() && has_no_command(); }
  bool has_no_command() const {
    return words.empty() && outputs.empty() && inputs.empty() && stdin_texts.empty();
  }
};
using Pipeline = std::vector<SimpleCommand>;

struct Grouped {
  std::vector<Pipeline> pipelines;
  bool unparseable = false;
};
// Takes the words out of `tokens`; the commands' stdin texts point into `tokens` and
// `heredocs`, which must outlive the result.
Grouped group(std::vector<Token>& tokens, const std::vector<HereDoc>& heredocs, bool bash);

// ---- the analysis ----

struct SeenIndex;

// Operands a command receives only when it runs (the files find finds, the names xargs reads):
// an argument holding `marker` stands for them.
inline constexpr std::string_view kFilesFoundByFind = "files found by find";
struct RuntimeOperands {
  std::string marker;
  std::string description;       // "files found by find"
  bool deletes_destroy = false;  // every delete through them is destructive, not only rm -r/-f
};

// The working state of one analysis shared by the reader and the program rules: duplicate
// checks stay linear-time on huge inputs, and the dangerous-delete test stays O(1) per command.
class Context {
 public:
  explicit Context(ShellAnalysis& analysis);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ShellAnalysis& a;
  const ProgramAliases* aliases = nullptr;  // words that run a known program under another name
  // The program a command word runs: an alias's program, else the word's own name.
  std::string program_of(std::string_view word, ShellFlavor flavor) const;
  const RuntimeOperands* runtime = nullptr;  // set while the inner command of find/xargs is read
  bool output_piped = false;  // the command being read sends its output to the next one
  bool runtime_operand(std::string_view arg) const {
    return runtime && arg.find(runtime->marker) != std::string_view::npos;
  }
  void push(std::vector<std::string>& list, std::string_view text);
  void reason(std::string_view category, std::string_view text);
  void unparseable_reason();
  bool dangerous_delete() const { return dangerous_delete_; }

  // The folder a "cd" earlier in the line moved to, as written (joined to the folders before it);
  // empty while the line runs in its starting folder.
  std::string dir;
  // A relative path as seen from `dir`; any other path unchanged.
  std::string located(std::string_view path) const;
  // NAME=value assigned by earlier commands of the line, latest last: $NAME in a later path
  // stands for the value.
  std::vector<std::pair<std::string, std::string>> values;
  // The path with $NAME and ${NAME} of `values` put in; none when it holds none of them.
  std::optional<std::string> expanded(std::string_view path) const;
  // The kill just read gets targets from a command substitution, or from standard input through
  // xargs: the reader then looks at what produces them.
  bool kill_from_sub = false;
  bool kill_from_input = false;

 private:
  std::unique_ptr<SeenIndex> seen_;
  bool dangerous_delete_ = false;
  bool expanding_ = false;
};

void parse_line(Context& ctx, std::string_view text, ShellFlavor flavor, int depth);
// kill, pkill, killall, taskkill, stop-process and the like.
bool is_killer(std::string_view program);
// The words of `text` that may name a process, into the analysis' kill lookups.
void add_kill_lookups(Context& ctx, std::string_view text);
// A command whose output a kill takes as its targets, read into process patterns (pgrep, pidof,
// and the filters that only pick lines of their answer); false for any other.
bool read_process_lookup(Context& ctx, std::string_view program, std::span<const std::string> args);
// Clipboard readers, keyring clients and the programs that change the login session's
// environment: the analysis reaches into the session, with a reason saying how.
void classify_secrets(Context& ctx, std::string_view program, std::span<const std::string> args);
// Recursive readers and writers: the folders whose whole tree a command reads or writes
// (shell_trees.cpp). `piped_to_runner`: its output goes to xargs or the like.
void classify_trees(Context& ctx, std::string_view program, std::span<const std::string> args,
                    bool piped_to_runner);
// Editors that change the files they are given without a redirection: ex and vim, awk -i
// inplace, patch, sponge (shell_trees.cpp).
void classify_editors(Context& ctx, std::string_view program, std::span<const std::string> args);
// Returns the program that finally runs once wrappers (env, sudo, nohup, ...) are unwrapped.
std::string classify(Context& ctx, std::string_view program, std::span<const std::string> args,
                     ShellFlavor flavor, int depth);

// A program that prints the clipboard rather than setting it (xclip -o, xsel, wl-paste).
bool reads_clipboard(std::string_view program, std::span<const std::string> args);
// An interpreter given code to run on its command line (python -c, node -e, perl -e, ...).
bool has_inline_code(std::string_view program, std::span<const std::string> args);

// What of the values a command is given can reach its standard output, for the next command of
// its pipeline or for wherever its output goes.
struct Output {
  std::vector<std::string> texts;
  bool changed = false;  // encoded, reversed or computed, so that no mask finds it as written
};
// Records in `carried` what the command hands back to the agent (put on the clipboard, printed
// by the pipeline's last command, written changed to a file) and returns what it sends down the
// pipe. `program` is the command's own program, `effective` the one that finally runs, named by
// the word at `at`; `piped` is what the command before it in the pipeline sent.
Output carry(Context& ctx, const SimpleCommand& cmd, std::string_view program,
             std::string_view effective, std::size_t at, Output piped, bool last);

// git's pushes, fetches and the subcommands that discard work; `lowered` is `args` in lower case
// (shell_git.cpp).
void classify_git(Context& ctx, std::span<const std::string> args,
                  const std::vector<std::string>& lowered);

// git's subcommands that give files to the index by name and print none of them (add, rm,
// check-ignore, ls-files); rm without --cached deletes them too, and is recorded so. False for
// any other git command, whose arguments stay operands it may read.
bool git_index_paths(Context& ctx, std::span<const std::string> args);

// What a command does to the desktop session: the numeric targets of kills, X clients that close
// windows or send input, session-bus clients (shell_desktop.cpp).
void classify_desktop(Context& ctx, std::string_view program, std::span<const std::string> args);

// Programs that run a command of their own: find -exec, xargs, parallel and sem, busybox and
// toybox, interpreters whose inline code shells out. False when `program` is none of them;
// otherwise `effective` becomes the program that finally runs.
bool classify_runner(Context& ctx, std::string_view program, std::span<const std::string> args,
                     ShellFlavor flavor, int depth, std::string& effective);

}  // namespace detail
}  // namespace mirq::shell
