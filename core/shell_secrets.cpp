// Programs that reach what the user's session keeps for the user alone: the clipboard (where
// unmasked values pass), the keyring (which holds the vault's key) and the environment the login
// session hands to every program started later, Mirq included.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"

namespace mirq::shell::detail {
namespace {

using Args = std::span<const std::string>;

constexpr std::string_view kReadsClipboard = "Reads your clipboard";
constexpr std::string_view kReadsKeyring = "Reads secrets from your keyring";
constexpr std::string_view kChangesKeyring = "Changes secrets in your keyring";
constexpr std::string_view kTakesKeyring = "Replaces or unlocks your keyring";
constexpr std::string_view kChangesLoginEnvironment =
    "Changes the environment of your login session";
// A command left to run on its own later, or with every login, outlives the session's approvals.
constexpr std::string_view kSchedules = "Schedules a command to run on its own later";
constexpr std::string_view kEnablesService = "Makes a service start with your login session";
// clang-format off
constexpr std::string_view kSystemdTimers[] = {
    "--on-active", "--on-boot", "--on-startup", "--on-unit-active", "--on-unit-inactive",
    "--on-calendar", "--on-clock-change", "--on-timezone-change"};
constexpr std::string_view kSystemctlEnables[] = {
    "enable", "reenable", "link", "add-wants", "add-requires"};
// clang-format on

// crontab installs a table from a file or standard input unless it only lists (-l) or removes
// (-r); at and batch read their command from standard input unless they only list or show jobs.
std::string_view persistence_reason(std::string_view program, Args args) {
  if (program == "crontab") {
    for (const std::string& a : args) {
      if (a == "-l" || a == "-r" || a == "-h" || a == "--help" || a == "-V") return {};
    }
    return kSchedules;
  }
  if (program == "at" || program == "batch") {
    for (const std::string& a : args) {
      if (a == "-l" || a == "-c" || a == "-d" || a == "-r" || a == "-h" || a == "-V") return {};
    }
    return kSchedules;
  }
  if (program == "systemd-run") {
    for (const std::string& a : args) {
      const std::string_view opt = std::string_view(a).substr(0, a.find('='));
      if (text::in_list(opt, kSystemdTimers)) return kSchedules;
    }
    return {};
  }
  if (program == "systemctl") {
    for (const std::string& a : args) {
      if (text::in_list(a, kSystemctlEnables)) return kEnablesService;
    }
  }
  return {};
}

bool asks_only_for_help(Args args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h" || a == "--version" || a == "-V") return true;
  }
  return false;
}

// xclip reads stdin into a selection unless -o (any unambiguous abbreviation of -out, one dash
// or two) asks it to print the selection.
bool xclip_reads(Args args) {
  for (std::string_view a : args) {
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (!a.empty() && std::string_view("out").starts_with(a)) return true;
  }
  return false;
}

// xsel prints the selection with -o, and also when no option says what to do with it (its
// default depends on whether stdin and stdout are terminals, which a tool call's are not):
// only -i, -a, -f, -c, -d, -k or -x without -o leave the selection unread.
bool xsel_reads(Args args) {
  constexpr std::string_view kOtherModes = "iafcdkx";
  constexpr std::array<std::string_view, 7> kOtherLong = {
      "--input", "--append", "--follow", "--clear", "--delete", "--keep", "--exchange"};
  bool other_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--output") return true;
    if (text::in_list(a, kOtherLong)) other_mode = true;
    // --display, --selectionTimeout and --logfile take the next word; -t and -l as well.
    if (a == "--display" || a == "--selectionTimeout" || a == "--logfile") {
      ++i;
      continue;
    }
    if (a.starts_with("--") || !a.starts_with('-')) continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'o') return true;
      if (kOtherModes.find(a[k]) != std::string_view::npos) other_mode = true;
      if (a[k] == 't' || a[k] == 'l') {
        if (k + 1 == a.size()) ++i;  // the value is the next word, else the rest of this one
        break;
      }
    }
  }
  return !other_mode;
}

// The first argument that is not an option: a command-line tool's subcommand.
std::string_view subcommand(Args args) {
  for (const std::string& a : args) {
    if (!a.starts_with('-')) return a;
  }
  return {};
}

// python's keyring module run as a program (python3 -m keyring get SERVICE USER): the module's
// own arguments, or none.
std::optional<Args> keyring_module_args(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-mkeyring") return args.subspan(i + 1);
    if (args[i] == "-m" && i + 1 < args.size()) {
      if (args[i + 1] == "keyring") return args.subspan(i + 2);
      return std::nullopt;
    }
    if (!args[i].starts_with('-')) return std::nullopt;  // the script: what follows is its own
  }
  return std::nullopt;
}

std::string_view keyring_cli(Args args) {
  const std::string_view verb = subcommand(args);
  return verb == "set" || verb == "del" ? kChangesKeyring : kReadsKeyring;
}

std::string_view secrets_reason(std::string_view program, Args args) {
  if (program == "xclip") return xclip_reads(args) ? kReadsClipboard : std::string_view();
  if (program == "xsel") {
    return !asks_only_for_help(args) && xsel_reads(args) ? kReadsClipboard : std::string_view();
  }
  if (program == "wl-paste") {
    return asks_only_for_help(args) ? std::string_view() : kReadsClipboard;
  }
  if (program == "copyq") {
    const std::string_view verb = subcommand(args);
    return verb == "read" || verb == "clipboard" || verb == "selection" ? kReadsClipboard
                                                                        : std::string_view();
  }
  if (program == "secret-tool") {
    const std::string_view verb = subcommand(args);
    if (verb.empty() && asks_only_for_help(args)) return {};
    return verb == "store" || verb == "clear" ? kChangesKeyring : kReadsKeyring;
  }
  if (program == "kwallet-query") {
    for (const std::string& a : args) {
      if (a == "-w" || a == "--write-password") return kChangesKeyring;
    }
    return asks_only_for_help(args) ? std::string_view() : kReadsKeyring;
  }
  if (program == "kwalletcli" || program == "lssecret") return kReadsKeyring;
  if (program == "keyring")
    return asks_only_for_help(args) ? std::string_view() : keyring_cli(args);
  if (program.starts_with("python")) {
    if (std::optional<Args> module = keyring_module_args(args)) return keyring_cli(*module);
    return {};
  }
  if (program == "gnome-keyring-daemon") {
    return asks_only_for_help(args) ? std::string_view() : kTakesKeyring;
  }
  if (program == "systemctl") {
    for (const std::string& a : args) {
      if (a == "set-environment" || a == "import-environment" || a == "unset-environment") {
        return kChangesLoginEnvironment;
      }
    }
    return {};
  }
  if (program == "dbus-update-activation-environment") return kChangesLoginEnvironment;
  return {};
}

}  // namespace

bool reads_clipboard(std::string_view program, Args args) {
  return secrets_reason(program, args) == kReadsClipboard;
}

void classify_secrets(Context& ctx, std::string_view program, Args args) {
  std::string_view reason = secrets_reason(program, args);
  if (reason.empty()) reason = persistence_reason(program, args);
  if (reason.empty()) return;
  ctx.a.session = true;
  ctx.reason("session", reason);
}

}  // namespace mirq::shell::detail
