// What a command hands back to the agent of the values it is given: what its programs print and
// where that goes (the next command of the pipe, the agent's view of the output, a file), and
// what it puts on the clipboard. Mirq fills secret values into commands that keep them to
// themselves; a value that comes back is no longer masked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;

enum class Carries : std::uint8_t {
  Arguments,      // prints its arguments
  Input,          // prints its input as it came
  ChangedInput,   // prints its input encoded, reversed or otherwise changed
  Script,         // prints its input and its script's own text, changed
  Code,           // runs code from its command line or its input, whose output may hold them
  ShellInput,     // a shell: runs its input as code (its -c script and here-documents are read)
  Clipboard,      // puts its input on the clipboard (its arguments are files and options)
  ClipboardText,  // puts its arguments or its input on the clipboard
};

struct Carrier {
  std::string_view program;
  Carries carries;
};

// Programs a value is handed back through, as the shell analysis names them.
// clang-format off
constexpr Carrier kCarriers[] = {
    {"echo", Carries::Arguments},         {"printf", Carries::Arguments},
    {"print", Carries::Arguments},        {"write-output", Carries::Arguments},
    {"write-host", Carries::Arguments},   {"write-information", Carries::Arguments},
    {"cat", Carries::Input},              {"tac", Carries::Input},
    {"tee", Carries::Input},              {"head", Carries::Input},
    {"tail", Carries::Input},             {"less", Carries::Input},
    {"more", Carries::Input},             {"sort", Carries::Input},
    {"uniq", Carries::Input},             {"grep", Carries::Input},
    {"egrep", Carries::Input},            {"fgrep", Carries::Input},
    {"cut", Carries::Input},              {"paste", Carries::Input},
    {"fold", Carries::Input},             {"fmt", Carries::Input},
    {"nl", Carries::Input},               {"column", Carries::Input},
    {"strings", Carries::Input},          {"xargs", Carries::Input},
    {"select-string", Carries::Input},    {"out-string", Carries::Input},
    {"base64", Carries::ChangedInput},    {"base32", Carries::ChangedInput},
    {"basenc", Carries::ChangedInput},    {"xxd", Carries::ChangedInput},
    {"od", Carries::ChangedInput},        {"hexdump", Carries::ChangedInput},
    {"hd", Carries::ChangedInput},        {"rev", Carries::ChangedInput},
    {"iconv", Carries::ChangedInput},     {"gzip", Carries::ChangedInput},
    {"bzip2", Carries::ChangedInput},     {"xz", Carries::ChangedInput},
    {"zstd", Carries::ChangedInput},      {"openssl", Carries::ChangedInput},
    {"uuencode", Carries::ChangedInput},  {"basez", Carries::ChangedInput},
    {"tr", Carries::Script},              {"sed", Carries::Script},
    {"awk", Carries::Script},             {"gawk", Carries::Script},
    {"mawk", Carries::Script},            {"nawk", Carries::Script},
    {"jq", Carries::Script},              {"yq", Carries::Script},
    {"python", Carries::Code},            {"python2", Carries::Code},
    {"python3", Carries::Code},           {"node", Carries::Code},
    {"nodejs", Carries::Code},            {"perl", Carries::Code},
    {"ruby", Carries::Code},              {"php", Carries::Code},
    {"bash", Carries::ShellInput},        {"sh", Carries::ShellInput},
    {"dash", Carries::ShellInput},        {"zsh", Carries::ShellInput},
    {"ksh", Carries::ShellInput},         {"fish", Carries::ShellInput},
    {"xclip", Carries::Clipboard},        {"xsel", Carries::Clipboard},
    {"pbcopy", Carries::Clipboard},       {"clip", Carries::Clipboard},
    {"wl-copy", Carries::ClipboardText},  {"copyq", Carries::ClipboardText},
    {"set-clipboard", Carries::ClipboardText},
    {"termux-clipboard-set", Carries::ClipboardText},
};
// clang-format on

constexpr std::string_view kInputToArguments[] = {"xargs", "parallel"};

// Files that are the agent's own view of the output, not a file.
constexpr std::string_view kOutputDevices[] = {"/dev/stdout", "/dev/stderr", "/dev/tty"};
constexpr std::string_view kDescriptorFolders[] = {"/dev/fd/", "/proc/self/fd/"};

std::optional<Carries> carries_of(std::string_view program) {
  for (const Carrier& c : kCarriers) {
    if (c.program == program) return c.carries;
  }
  return std::nullopt;
}

bool shown_to_agent(std::string_view file) {
  if (text::in_list(file, kOutputDevices)) return true;
  for (std::string_view folder : kDescriptorFolders) {
    if (file.starts_with(folder)) return true;
  }
  return false;
}

void hand_back(Context& ctx, std::string_view text) {
  if (!text.empty()) ctx.push(ctx.a.carried, text);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Output carry(Context& ctx, const SimpleCommand& cmd, std::string_view program,
             std::string_view effective, std::size_t at, Output piped, bool last) {
  const std::optional<Carries> carries = carries_of(effective);
  if (!carries || at >= cmd.words.size()) return {};
  const Args args = Args(cmd.words).subspan(at + 1);
  Output in = std::move(piped);
  const std::size_t piped_count = in.texts.size();
  for (std::string_view body : cmd.stdin_texts) in.texts.emplace_back(body);

  Output out;
  switch (*carries) {
    case Carries::Arguments:
      out.texts.assign(args.begin(), args.end());
      // xargs and parallel hand their input to the program as its arguments.
      if (at > 0 && text::in_list(program, kInputToArguments)) {
        out.changed = in.changed;
        append(out.texts, in.texts);
      }
      break;
    case Carries::Input: out = std::move(in); break;
    case Carries::ChangedInput:
      out = std::move(in);
      out.changed = true;
      break;
    case Carries::Script:
      out = std::move(in);
      out.texts.insert(out.texts.end(), args.begin(), args.end());
      out.changed = true;
      break;
    case Carries::Code:
      out = std::move(in);
      if (has_inline_code(effective, args)) {
        out.texts.insert(out.texts.end(), args.begin(), args.end());
      }
      out.changed = true;
      break;
    case Carries::ShellInput:
      // Its here-documents and here-strings are read as its script; what came down the pipe
      // is not.
      out = std::move(in);
      out.texts.resize(piped_count);
      out.changed = true;
      break;
    case Carries::Clipboard:
    case Carries::ClipboardText:
      if (reads_clipboard(effective, args)) return {};
      if (*carries == Carries::ClipboardText) {
        for (const std::string& a : args) {
          if (!a.starts_with('-')) hand_back(ctx, a);
        }
      }
      for (const std::string& t : in.texts) hand_back(ctx, t);
      return {};
  }
  if (out.texts.empty()) return {};

  // tee writes what it prints to the files it is given as well.
  std::vector<std::string_view> files(cmd.stdout_files.begin(), cmd.stdout_files.end());
  if (effective == "tee") {
    for (const std::string& a : args) {
      if (!a.starts_with('-')) files.emplace_back(a);
    }
  }
  bool shown = cmd.stdout_files.empty() && last;
  for (std::string_view file : files) {
    // A value written as it is into a file is what a filled-in edit does too; changed, no mask
    // knows it when the agent reads the file back.
    if (shown_to_agent(file) || (out.changed && file != "/dev/null")) shown = true;
  }
  if (shown) {
    for (const std::string& t : out.texts) hand_back(ctx, t);
  }
  if (!cmd.stdout_files.empty()) return {};
  return out;
}

}  // namespace mirq::shell::detail
