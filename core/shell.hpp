// Shell command analysis: reads a Bash or PowerShell command line into its simple commands and
// records what they read, write, delete, kill and contact, with reasons and risk flags.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Every list keeps insertion order and holds no duplicates; flags only ever rise.
struct ShellAnalysis {
  std::vector<ParsedCommand> commands;
  std::vector<std::string> hosts;
  std::vector<std::string> urls;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> deletes;
  std::vector<std::string> kills;
  std::vector<ShellReason> reasons;
  bool network = false;
  bool destructive = false;
  bool privilege = false;
  bool install = false;
  bool pipe_to_shell = false;
  bool obfuscated = false;
  bool unparseable = false;
};

inline constexpr std::size_t kMaxCommandBytes = 200000;
inline constexpr int kMaxDepth = 17;  // levels 0..16 are read

// Never fails: what cannot be read is marked `unparseable`, hidden content `obfuscated`.
ShellAnalysis analyze_command(std::string_view text, ShellFlavor flavor);
void parse_command_line(std::string_view text, ShellFlavor flavor, ShellAnalysis& analysis,
                        int depth);
// Per-program rules for one simple command; `program` is already normalised.
void classify_command(std::string_view program, const std::vector<std::string>& args,
                      ShellFlavor flavor, ShellAnalysis& analysis, int depth);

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

struct SeenIndex;

// The working state of one analysis shared by the reader and the program rules: duplicate
// checks stay linear-time on huge inputs, and the dangerous-delete test stays O(1) per command.
class Context {
 public:
  explicit Context(ShellAnalysis& analysis);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ShellAnalysis& a;
  void push(std::vector<std::string>& list, std::string_view text);
  void reason(std::string_view category, std::string_view text);
  void unparseable_reason();
  bool dangerous_delete() const { return dangerous_delete_; }

 private:
  std::unique_ptr<SeenIndex> seen_;
  bool dangerous_delete_ = false;
};

void parse_line(Context& ctx, std::string_view text, ShellFlavor flavor, int depth);
// Returns the program that finally runs once wrappers (env, sudo, nohup, ...) are unwrapped.
std::string classify(Context& ctx, std::string_view program, std::span<const std::string> args,
                     ShellFlavor flavor, int depth);
std::string lower(std::string_view s);  // full Unicode lower-casing, ASCII fast path

}  // namespace detail
}  // namespace mirq::shell
