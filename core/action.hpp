// One tool call of the coding agent as the firewall sees it, and the matchers that compare the
// policy's path, host, tool-name and command patterns against it. Nothing here fails: a tool
// input of the wrong shape yields an action with empty fields.
#pragma once

#include "core/shell.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirq {

// What only the file system knows about paths. The desktop and mirq-hook fill it in; either part
// may be empty, and then the paths are matched as written only.
struct PathResolver {
  // The absolute path with its symbolic links resolved as far as it exists (a missing rest is
  // kept as written); none when it cannot be resolved.
  std::function<std::optional<std::string>(std::string_view path)> links;
  // The home folder of the user `name` ("~name"); none for an unknown user.
  std::function<std::optional<std::string>(std::string_view name)> user_home;
  // The program of `tools` that the program a command runs is, under a name of its own: a copy,
  // hard link or symbolic link of it. `word` is an absolute path, or a bare name to look up on
  // PATH. None when it is none of them.
  std::function<std::optional<std::string>(std::string_view word,
                                           std::span<const std::string_view> tools)>
      copied_tool;
};

// A process as pkill, killall and pgrep see it.
struct RunningProcess {
  std::string name;          // the kernel's name for it (/proc/PID/comm)
  std::string command_line;  // its arguments joined by blanks
  std::string program;       // the program it is part of, as `ProcessResolver::signalled` names it
};

// What only the running system knows about the processes and windows a command names by number.
// Either part may be empty, and then such numbers are taken to name no protected program.
struct ProcessResolver {
  // The names of the programs a signal to `target` reaches, as kill(2) reads it: a pid above 0,
  // -1 for every process the user may signal, -N for process group N. A process started by one
  // of Mirq's programs as part of it (its web processes) is named after that program. None reads
  // as empty.
  std::function<std::vector<std::string>(std::int64_t target)> signalled;
  // The name of the program that owns X window `id`; none when it cannot be told (no display).
  std::function<std::optional<std::string>(std::uint64_t id)> window_owner;
  // The processes this user may signal, for kills and lookups that pick them by pattern.
  std::function<std::vector<RunningProcess>()> running;
  // The programs (named as `signalled` names them) of this user's processes with a socket whose
  // local or remote port is `port`, as lsof -i:PORT finds them.
  std::function<std::vector<std::string>(int port)> on_port;
};

// A kill(2) target as the shell analysis records it: "N" a pid, "-N" process group N; none for
// 0, a number no pid can be, or anything but digits.
std::optional<std::int64_t> signal_target(std::string_view pid);
// An X window id as xdotool, xkill and wmctrl take it: decimal or 0x hexadecimal.
std::optional<std::uint64_t> window_number(std::string_view id);

// Where a tool call happens. Built by the caller once per hook event.
struct PathContext {
  std::string cwd;           // the session's working folder, as Claude Code reported it
  std::string home;          // what "~" expands to
  std::string project_root;  // empty: the working folder
  std::vector<std::string> protected_paths;      // read by the self-protection check only
  std::vector<std::string> protected_processes;  // read by the self-protection check only
  std::uint64_t now = 0;                         // unix seconds
  bool case_insensitive = false;
  bool uses_gateway = false;
  // Mirq's data folder, whose vault, gateway token and web view store the agent never reads
  // (read by the self-protection check only; empty: the built-in patterns alone).
  std::string mirq_data_dir;
  PathResolver resolver;
  ProcessResolver processes;
};

enum class ToolKind : std::uint8_t {
  Read = 0,
  FileEdit = 1,
  Search = 2,
  WebFetch = 3,
  WebSearch = 4,
  Shell = 5,
  Mcp = 6,
  Other = 7,
};

// The pseudo-host that stands for the search engine of a web search.
inline constexpr std::string_view kWebSearchHost = "websearch";

// Every path list holds each path normalised and, where links lead elsewhere, where they lead.
struct ToolAction {
  std::string tool;
  ToolKind kind = ToolKind::Other;
  std::string summary;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> deletes;
  // Paths a shell command hands to programs Mirq does not know (tar cz ~/.ssh, base64 key.pem):
  // the decision counts a protected one as read.
  std::vector<std::string> operands;
  // Folders read or written with everything below them (grep -r, tar x -C, the Grep tool): a
  // protected file below one counts as read or written.
  std::vector<std::string> tree_reads;
  std::vector<std::string> tree_writes;
  // The string literals of a command's inline code as paths: a guardrail among them counts as
  // written.
  std::vector<std::string> code_paths;
  std::vector<std::string> hosts;
  std::vector<std::string> urls;
  std::vector<std::string> texts;  // what the decision scans for secrets
  std::optional<std::string> command;
  std::optional<shell::ShellAnalysis> shell;
  std::optional<std::string> mcp_server;
  bool unknown_tool = false;  // a tool name Mirq does not know
  bool bad_input = false;     // the input does not have the shape of the tool's
};

ToolAction parse_tool_input(std::string_view tool, const boost::json::value& tool_input,
                            const PathContext& ctx);

// Absolute whenever the path or the working folder is; "/" separators; empty for an empty path.
// "~", "~+", "~name", $HOME and ${HOME} are expanded; /proc/self/root and /proc/self/cwd name the
// folders they stand for.
std::string normalize_path(std::string_view path, const PathContext& ctx);
// Where the links of a normalised absolute path lead, normalised; none when the context has no
// resolver or the links change nothing.
std::optional<std::string> resolved_path(std::string_view normalised, const PathContext& ctx);
// The path lies in the folder or is the folder, compared component by component, byte for byte.
bool path_within(std::string_view path, std::string_view folder);

// `path` in the form normalize_path gives; "**" spans any number of components.
bool glob_match_path(std::string_view pattern, std::string_view path, const PathContext& ctx);
// The same, and when the path is itself a shell glob ("*", "?", "[...]", "{a,b}"), whether some
// path it can name matches. For the patterns that guard files: a glob that may reach one is
// treated as reaching it.
bool glob_may_match_path(std::string_view pattern, std::string_view path, const PathContext& ctx);
// A path glob read once (the home expanded, the case folded as the context says) for matching
// against many paths: the answers of glob_match_path and glob_may_match_path.
class PathGlob {
 public:
  PathGlob(std::string_view pattern, const PathContext& ctx);
  PathGlob(const PathGlob& other) = delete;
  PathGlob& operator=(const PathGlob& other) = delete;
  PathGlob(PathGlob&& other) noexcept;
  PathGlob& operator=(PathGlob&& other) = delete;
  bool matches(std::string_view path) const;
  bool may_match(std::string_view path) const;

 private:
  // False when a plain path cannot match: it does not start with the pattern's literal head
  // ("/home/u/.ssh" of "~/.ssh/**"), or its last component is not the pattern's literal one.
  bool may_fit(std::string_view path) const;

  std::vector<std::string_view> parts() const;

  std::string text_;                                            // the pattern as matched
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // of its components in text_
  std::string_view head_;                                       // both in text_ as well
  std::string_view tail_;
  bool fold_case_ = false;
};

// Byte-wise: "*" any run of bytes, "?" exactly one byte.
bool wildcard_match(std::string_view pattern, std::string_view text);
// "d" matches d and its subdomains; "*.d" only proper subdomains of d.
bool host_matches(std::string_view pattern, std::string_view host);
// The hosts that no pattern matches, in list order.
std::vector<std::string> unmatched_hosts(const std::vector<std::string>& hosts,
                                         const std::vector<std::string>& patterns);
bool tool_pattern_matches(std::string_view pattern, std::string_view tool);
// Case- and blank-insensitive; matches the whole command or one of its "|", ";", "&" segments.
bool command_pattern_matches(std::string_view pattern, std::string_view command);

// A command collapsed and cut into its segments once, so that many patterns can be matched
// against it without redoing that work for each one.
struct PreparedCommand {
  std::string collapsed;
  // Offset and length of each non-empty segment in `collapsed`; empty when the command has no
  // separator (its only segment is the whole collapsed command).
  std::vector<std::pair<std::size_t, std::size_t>> segments;
};
PreparedCommand prepare_command(std::string_view command);
// The same result as command_pattern_matches with the command that was prepared.
bool command_pattern_matches(std::string_view pattern, const PreparedCommand& command);

std::optional<std::string> json_string_field(const boost::json::value& value, std::string_view key);
// Every string inside the value at any depth, in document order; member names are not collected.
void collect_json_strings(const boost::json::value& value, std::vector<std::string>& out);

// Line feeds become spaces; longer than `limit` characters: the first limit-1 and "…".
std::string one_line_summary(std::string_view text, std::size_t limit);
// The host in lower case; a bracketed IPv6 literal comes without its brackets.
std::optional<std::string> host_from_url(std::string_view url);
std::string fetch_label(const std::optional<std::string>& host, std::string_view url);

// The normalised project folder (the working folder when no project root is set).
std::string project_dir(const PathContext& ctx);
// Relative to the project folder ("." for the folder itself) when the path lies in it.
std::string display_path(std::string_view path, const PathContext& ctx);

}  // namespace mirq
