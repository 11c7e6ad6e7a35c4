// What individual programs do: nested shells and wrappers, network tools, deletions,
// disk tools, reads and writes, privilege, package installs, database statements, kills.
#include <array>
#include <cstdint>

#include "core/ascii.hpp"
#include "core/shell.hpp"
#include "core/shell_internal.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirq::shell {
namespace {

using Args = std::span<const std::string>;
using Names = std::span<const std::string_view>;

// --- Nested shells --------------------------------------------------------------------------

constexpr std::string_view kBashShells[] = {"bash", "dash", "sh", "zsh", "ksh"};
constexpr std::string_view kPowerShells[] = {"pwsh", "powershell", "powershell_ise"};
constexpr std::string_view kEncodedCommandFlags[] = {"-enc", "-e", "-encodedcommand", "-ec"};

// --- Wrappers: programs that run the command given after their own options -------------------

constexpr std::string_view kTimeOptions[] = {"-f", "-o", "--format", "--output"};
constexpr std::string_view kNiceOptions[] = {"-n", "--adjustment"};
constexpr std::string_view kTimeoutOptions[] = {"-s", "-k", "--signal", "--kill-after"};
constexpr std::string_view kStdbufOptions[] = {"-i", "-o", "-e", "--input", "--output", "--error"};
// clang-format off
constexpr std::string_view kExecOptions[] = {"-a"};
// clang-format on
constexpr std::string_view kWatchOptions[] = {"-n", "-q", "--interval", "--equexit"};
constexpr std::string_view kChrootOptions[] = {"--userspec", "--groups"};
constexpr std::string_view kDoasOptions[] = {"-u", "-C", "-a"};
// clang-format off
constexpr std::string_view kSudoOptions[] = {
    "-u", "-g", "-p", "-C", "-U", "-r", "-t", "-D", "-R", "-T", "--user", "--group", "--host",
    "--prompt", "--close-from", "--other-user", "--role", "--type", "--chdir", "--chroot",
    "--command-timeout"};
// clang-format on
constexpr std::string_view kEnvOptions[] = {"-u", "-C", "-P", "--unset", "--chdir"};
constexpr std::string_view kFlockOptions[] = {"-w", "-E", "--wait", "--timeout",
                                              "--conflict-exit-code"};
// clang-format off
constexpr std::string_view kUnshareOptions[] = {
    "-S", "-G", "-R", "-w", "--setuid", "--setgid", "--root", "--wd", "--propagation",
    "--map-user", "--map-group", "--map-users", "--map-groups"};
constexpr std::string_view kIoniceOptions[] = {"-c", "-n", "--class", "--classdata"};
constexpr std::string_view kChrtOptions[] = {
    "-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"};
constexpr std::string_view kSystemdRunOptions[] = {
    "-u", "-p", "-E", "-H", "-M", "--unit", "--property", "--description", "--slice", "--setenv",
    "--uid", "--gid", "--nice", "--working-directory", "--service-type", "--host", "--machine",
    "--on-active", "--on-boot", "--on-startup", "--on-unit-active", "--on-unit-inactive",
    "--on-calendar", "--timer-property", "--path-property", "--socket-property",
    "--expand-environment"};
// clang-format on

struct Wrapper {
  std::string_view program;
  Names value_options;  // options that take the next argument as their value
  int operands;         // leading operands before the command (timeout's duration, chroot's root)
  bool assignments;     // NAME=value arguments before the command are skipped
};
// clang-format off
constexpr Wrapper kWrappers[] = {
    {"time", kTimeOptions, 0, false},      {"nohup", Names{}, 0, false},
    {"nice", kNiceOptions, 0, false},      {"timeout", kTimeoutOptions, 1, false},
    {"stdbuf", kStdbufOptions, 0, false},  {"exec", kExecOptions, 0, false},
    {"command", Names{}, 0, false},        {"builtin", Names{}, 0, false},
    {"watch", kWatchOptions, 0, false},
    {"chroot", kChrootOptions, 1, false},  {"env", kEnvOptions, 0, true},
    {"setsid", Names{}, 0, false},         {"dbus-run-session", Names{}, 0, false},
    {"flock", kFlockOptions, 1, false},    {"unshare", kUnshareOptions, 0, false},
    {"ionice", kIoniceOptions, 0, false},  {"taskset", Names{}, 1, false},
    {"chrt", kChrtOptions, 1, false},      {"systemd-run", kSystemdRunOptions, 0, false},
};
// clang-format on
// Unwrapped with the privilege rules, after their own reason.
constexpr Wrapper kPrivilegeWrappers[] = {
    {"sudo", kSudoOptions, 0, true},
    {"doas", kDoasOptions, 0, false},
};

// --- Network ----------------------------------------------------------------------------------

// clang-format off
constexpr std::string_view kNetworkTools[] = {
    "curl", "wget", "invoke-webrequest", "invoke-restmethod", "start-bitstransfer", "nc", "ncat",
    "netcat", "telnet", "ssh", "scp", "sftp", "ftp", "bitsadmin"};
// clang-format on

// --- Disk, reads and writes -------------------------------------------------------------------

constexpr std::string_view kDiskTools[] = {"shred", "dd", "format", "diskpart"};
constexpr std::string_view kCopies[] = {"cp",    "mv",      "copy-item", "move-item",
                                        "rsync", "install", "move"};
// Their sources leave their place.
constexpr std::string_view kMoves[] = {"mv", "move", "move-item"};
constexpr std::string_view kMoveSwitches[] = {"/y", "/-y"};  // cmd's move
// source and "." read the file to run it.
constexpr std::string_view kReaders[] = {"cat",  "bat",  "less",        "more",   "head",
                                         "tail", "type", "get-content", "source", "."};
constexpr std::string_view kWriters[] = {"tee", "out-file", "set-content", "add-content"};
constexpr std::string_view kPathWriters[] = {"out-file", "set-content", "add-content"};
constexpr std::string_view kInPlaceEditors[] = {"sed", "perl"};

// Options of cp, mv and install whose value is the next argument; -t and --target-directory
// name the folder every other operand goes into.
// clang-format off
constexpr std::string_view kCopyValueOptions[] = {"-t", "-S", "--target-directory", "--suffix"};
constexpr std::string_view kInstallValueOptions[] = {
    "-t", "-S", "-m", "-o", "-g", "--target-directory", "--suffix", "--mode", "--owner",
    "--group", "--strip-program"};
// clang-format on

// --- Changers: programs that change the files they are given -----------------------------------

// clang-format off
constexpr std::string_view kChangers[] = {"chmod", "chown", "chgrp", "chattr", "setfacl",
                                          "truncate"};
constexpr std::string_view kChattrValueOptions[] = {"-v", "-p"};
constexpr std::string_view kSetfaclValueOptions[] = {
    "-m", "-M", "-x", "-X", "--set", "--set-file", "--modify", "--modify-file", "--remove",
    "--remove-file", "--restore"};
// clang-format on
constexpr std::string_view kTruncateValueOptions[] = {"-s", "-r", "--size", "--reference"};
constexpr std::string_view kLnValueOptions[] = {"-t", "-S", "--target-directory", "--suffix"};

// --- Programs whose arguments are known: what they read, write, delete or run is recorded by
// their own rules, or they only look at names and metadata. Every other program's arguments
// are operands it may read.

constexpr std::string_view kDeleters[] = {"rm", "remove-item", "rmdir", "del", "erase"};
// clang-format off
constexpr std::string_view kNamesOnly[] = {
    "cd", "pushd", "popd", "chdir", "set-location", "sl", "test", "[", "[[", "stat", "ls",
    "get-childitem", "test-path", "du", "realpath", "readlink", "dirname", "basename", "mkdir",
    "touch", "which", "whereis"};
// ssh's identity files (-i, -F) and the keys ssh-add and ssh-keygen are given are used for
// what they are, never read out (scp and sftp are seen to in classify).
constexpr std::string_view kKeyUsers[] = {"ssh", "ssh-add", "ssh-keygen"};
constexpr std::string_view kRunsItsArguments[] = {
    "xargs", "parallel", "sem", "busybox", "toybox", "sudo", "doas", "time", "nohup", "nice",
    "timeout", "stdbuf", "exec", "command", "builtin", "watch", "chroot", "env", "setsid",
    "dbus-run-session"};
// clang-format on
constexpr std::string_view kChangeDir[] = {"cd", "pushd", "chdir", "set-location", "sl"};
// They look into files without changing them: the inspectors print what a file holds, so their
// operands are reads; the digests print a checksum, a count or the file's kind, which reveal
// nothing of it.
// clang-format off
constexpr std::string_view kInspectors[] = {
    "strings", "diff", "cmp", "readelf", "objdump", "desktop-file-validate"};
constexpr std::string_view kDigests[] = {
    "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "md5sum", "b2sum", "cksum",
    "wc", "file", "ldd"};
// clang-format on
// Their words are text they print, never files they open; piped on, they may be names the next
// command opens (printf %s f | xargs cat).
constexpr std::string_view kPrinters[] = {"echo", "printf"};

// --- Privilege ----------------------------------------------------------------------------------

enum class Test : std::uint8_t { Always, JoinedHas, JoinedHasEither, JoinedHasBoth, FirstArgIs };
struct PrivilegeRule {
  std::string_view program;
  Test test;
  std::string_view a;
  std::string_view b;
  std::string_view text;
};
constexpr PrivilegeRule kPrivilegeRules[] = {
    {"sudo", Test::Always, "", "", "Runs with elevated privileges"},
    {"doas", Test::Always, "", "", "Runs with elevated privileges"},
    {"su", Test::Always, "", "", "Runs with elevated privileges"},
    {"runas", Test::Always, "", "", "Runs with elevated privileges"},
    {"start-process", Test::JoinedHas, "runas", "", "Launches a process as administrator"},
    {"set-executionpolicy", Test::Always, "", "", "Changes PowerShell's execution policy"},
    {"reg", Test::FirstArgIs, "delete", "add", "Modifies the Windows registry"},
    {"schtasks", Test::JoinedHas, "/create", "", "Creates a scheduled task"},
    {"sc", Test::FirstArgIs, "create", "config", "Configures a Windows service"},
    {"chmod", Test::JoinedHasEither, "777", "+s", "Makes a file world-writable or setuid"},
    {"chown", Test::Always, "", "", "Changes file ownership"},
    {"icacls", Test::JoinedHasBoth, "/grant", "everyone", "Grants Everyone access to a file"},
    {"netsh", Test::JoinedHas, "advfirewall", "", "Changes the Windows firewall"},
};

// --- Package installs -------------------------------------------------------------------------

constexpr std::string_view kNpmFamily[] = {"npm", "pnpm", "yarn", "bun"};
constexpr std::string_view kNpxFamily[] = {"npx", "pnpx", "bunx"};
constexpr std::string_view kPipFamily[] = {"pip", "pip3", "pipx"};
constexpr std::string_view kLanguagePackagers[] = {"go", "gem", "cargo", "gestalt"};
constexpr std::string_view kSystemPackagers[] = {
    "apt", "apt-get", "dnf", "yum", "apk", "brew", "choco", "winget", "scoop", "pacman", "zypper"};
constexpr std::string_view kNpmInstallVerbs[] = {"install", "i", "ci", "add"};
constexpr std::string_view kPipInstallVerbs[] = {"install"};
constexpr std::string_view kInstallVerbs[] = {"install", "i", "ci", "add", "get", "download"};

enum class Effect : std::uint8_t { InstallPackages, Install, Network };
struct InstallRule {
  Names programs;
  Names verbs;  // empty: any verb, or none
  Effect effect;
  std::string_view text;  // the package kind for InstallPackages; the reason otherwise
};
constexpr std::string_view kPublish[] = {"publish"};
constexpr std::string_view kDownload[] = {"download"};
constexpr InstallRule kInstallRules[] = {
    {kNpmFamily, kNpmInstallVerbs, Effect::InstallPackages, "npm package"},
    {kNpmFamily, kPublish, Effect::Network, "Publishes a package to the npm registry"},
    {kNpxFamily, {}, Effect::Install, "Downloads and runs a package from the registry"},
    {kPipFamily, kPipInstallVerbs, Effect::InstallPackages, "Python package"},
    {kPipFamily, kDownload, Effect::Network, ""},
    {kLanguagePackagers, kInstallVerbs, Effect::InstallPackages, "package"},
    {kSystemPackagers, kInstallVerbs, Effect::InstallPackages, "system package"},
};

// --- Database statements and kills ------------------------------------------------------------

constexpr std::string_view kTableStatements[] = {"DROP TABLE", "DROP DATABASE", "TRUNCATE TABLE"};
constexpr std::string_view kKillers[] = {"kill", "pkill", "killall", "taskkill", "stop-process"};

// ----------------------------------------------------------------------------------------------

using detail::any_equals;
using detail::join;
using detail::starts_with_dash;

// Like `option_value`, but the value runs to the end of the argument list: the command text
// of cmd /c and powershell -Command is everything after the switch.
std::optional<std::string> option_rest(Args args, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    for (std::string_view name : names) {
      if (ascii::iequals(arg, name)) {
        if (i + 1 >= args.size()) return std::nullopt;
        return join(args, i + 1);
      }
      if (arg.size() > name.size() && ascii::iequals(arg.substr(0, name.size()), name) &&
          (arg[name.size()] == '=' || arg[name.size()] == ':')) {
        std::string value = arg.substr(name.size() + 1);
        if (i + 1 < args.size()) value += ' ' + join(args, i + 1);
        return value;
      }
    }
  }
  return std::nullopt;
}

// The script of bash -c, also when "c" sits in a cluster (-lc, -ec): the first operand after it.
std::optional<std::string> bash_script(Args args) {
  bool c_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a == "-") {
      if (c_flag && i + 1 < args.size()) return args[i + 1];
      break;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      if (a.starts_with("--")) {
        if (a == "--rcfile" || a == "--init-file") ++i;
        continue;
      }
      if (a[0] == '-' && text::contains(a.substr(1), "c")) c_flag = true;
      if (text::contains(a.substr(1), "o") || text::contains(a.substr(1), "O"))
        ++i;  // -o option-name
      continue;
    }
    if (c_flag) return args[i];
    break;  // a script file
  }
  return option_value(args, {"-c"});
}

// Index of the command a wrapper runs, or npos.
std::size_t wrapped_command(const Wrapper& w, Args args) {
  int operands = w.operands;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && starts_with_dash(a)) {
      if (text::in_list(a, w.value_options)) {
        ++i;
      } else if (a.size() > 2 && a[1] != '-') {
        // A cluster (sudo -Eu admin): the first letter that takes a value takes the rest of
        // the cluster, or the next argument when it ends the cluster.
        for (std::size_t k = 1; k < a.size(); ++k) {
          const char option[] = {'-', a[k]};
          if (text::in_list(std::string_view(option, 2), w.value_options)) {
            if (k + 1 == a.size()) ++i;
            break;
          }
        }
      }
      continue;
    }
    if (options && w.assignments && text::contains(a, "=")) continue;
    if (operands > 0) {
      --operands;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// A delete whose files exist only at run time: they may include protected files, and through
// find (or with rm -r/-f) the delete is destructive.
void unknown_delete(detail::Context& ctx, bool forced) {
  const detail::RuntimeOperands& r = *ctx.runtime;
  ctx.push(ctx.a.unknown_deletes, r.description);
  if (!r.deletes_destroy && !forced) return;
  ctx.a.destructive = true;
  ctx.reason("destructive", r.deletes_destroy ? std::string("Finds and deletes files")
                                              : "Deletes " + r.description);
}

// The file operands of a program: arguments that are neither options nor option values. The
// value of -t/--target-directory comes back on its own.
struct FileOperands {
  std::vector<std::string_view> files;
  std::optional<std::string_view> target_dir;
};
FileOperands file_operands(Args args, Names value_options) {
  FileOperands out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (!options || a.size() < 2 || a[0] != '-') {
      out.files.push_back(a);
      continue;
    }
    const std::size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos && a.starts_with("--")) {
      value = a.substr(eq + 1);
    } else if (text::in_list(a, value_options)) {
      if (i + 1 < args.size()) value = args[++i];
      name = a;
    }
    if (value && (name == "-t" || name == "--target-directory")) out.target_dir = value;
  }
  return out;
}

// The files chmod, chown, chgrp, chattr, setfacl and truncate change.
std::vector<std::string_view> changed_files(std::string_view program, Args args) {
  if (program == "chattr") {  // +i, -i and =i are modes
    std::vector<std::string_view> files;
    for (std::string_view f : file_operands(args, kChattrValueOptions).files) {
      if (!f.starts_with('+') && !f.starts_with('=')) files.push_back(f);
    }
    return files;
  }
  if (program == "setfacl") return file_operands(args, kSetfaclValueOptions).files;
  if (program == "truncate") return file_operands(args, kTruncateValueOptions).files;
  // chmod MODE FILE..., chown OWNER FILE...: the first operand is no file unless --reference
  // gives it, or chmod's mode was written as an option (chmod -x f).
  std::vector<std::string_view> files = file_operands(args, {}).files;
  bool mode_given = false;
  for (std::string_view a : args) {
    if (a.starts_with("--reference")) mode_given = true;
    if (program == "chmod" && a.size() > 1 && a[0] == '-' && a[1] != '-' &&
        a.substr(1).find_first_not_of("rwxXst") == std::string_view::npos) {
      mode_given = true;
    }
  }
  if (!mode_given && !files.empty()) files.erase(files.begin());
  return files;
}

// cd DIR: the relative paths after it are in DIR. Where "cd -", a variable or a substitution
// leads is not known here; the paths after it stay where they were.
void change_dir(detail::Context& ctx, std::string_view program, Args args) {
  std::optional<std::string> target = option_value(args, {"-path", "-literalpath"});
  for (std::size_t i = 0; !target && i < args.size(); ++i) {
    if (!starts_with_dash(args[i]) || args[i] == "-") target = args[i];
  }
  if (!target) {
    if (program == "cd") ctx.dir = "~";
    return;
  }
  const std::string& t = *target;
  const bool home_var = t.starts_with("$HOME") || t.starts_with("${HOME}");
  if (t.empty() || t == "-" || (t.find('$') != std::string::npos && !home_var)) return;
  ctx.dir = ctx.located(t);
}

// The arguments of a program Mirq does not know: each, and the value after "=" in options
// (--key=FILE) and in operands (dd if=FILE), may be a path it reads.
void hand_operands(detail::Context& ctx, Args args) {
  for (const std::string& arg : args) {
    if (ctx.runtime_operand(arg)) continue;
    std::string_view a = arg;
    const std::size_t eq = a.find('=');
    if (!starts_with_dash(a)) ctx.push(ctx.a.operands, a);
    if (eq != std::string_view::npos && eq + 1 < a.size()) {
      ctx.push(ctx.a.operands, a.substr(eq + 1));
    }
  }
}

bool known_operands(std::string_view program) {
  return program.empty() || text::in_list(program, kReaders) || text::in_list(program, kCopies) ||
         text::in_list(program, kWriters) || text::in_list(program, kChangers) ||
         text::in_list(program, kDeleters) || text::in_list(program, kNamesOnly) ||
         text::in_list(program, kRunsItsArguments) || text::in_list(program, kKillers) ||
         text::in_list(program, kKeyUsers) || text::in_list(program, kInspectors) ||
         text::in_list(program, kDigests) || program == "ln";
}

// Runs the wrapped command through the rules; returns the program that finally runs.
std::string unwrap(detail::Context& ctx, const Wrapper& w, Args args, ShellFlavor flavor,
                   int depth) {
  std::string program(w.program);
  if (w.program == "command") {
    for (std::string_view a : args) {
      if (!starts_with_dash(a)) break;
      if (a == "-v" || a == "-V") return program;  // only describes the command
    }
  }
  if (w.program == "env") {  // env -S splits one text into the command line
    for (std::size_t i = 0; i < args.size() && starts_with_dash(args[i]); ++i) {
      std::string_view a = args[i];
      std::optional<std::string> split;
      if ((a == "-S" || a == "--split-string") && i + 1 < args.size()) {
        split = join(args, i + 1);
      } else if (a.starts_with("--split-string=")) {
        split = std::string(a.substr(15));
        if (i + 1 < args.size()) *split += ' ' + join(args, i + 1);
      } else if (a.starts_with("-S") && a.size() > 2) {
        split = std::string(a.substr(2));
        if (i + 1 < args.size()) *split += ' ' + join(args, i + 1);
      }
      if (split) {
        detail::parse_line(ctx, *split, ShellFlavor::Bash, depth + 1);
        return program;
      }
      if (text::in_list(a, w.value_options)) ++i;
    }
  }
  if (w.program == "flock") {  // flock FILE -c COMMAND hands the command to sh -c
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-c" || args[i] == "--command") {
        detail::parse_line(ctx, args[i + 1], ShellFlavor::Bash, depth + 1);
        return program;
      }
    }
  }
  std::size_t inner = wrapped_command(w, args);
  if (inner == std::string_view::npos) return program;
  if (w.program == "watch") {  // watch hands its arguments to sh -c unless -x is given
    bool exec = false;
    for (std::size_t i = 0; i < inner; ++i) exec = exec || args[i] == "-x" || args[i] == "--exec";
    if (!exec) {
      detail::parse_line(ctx, join(args, inner), ShellFlavor::Bash, depth + 1);
      return program;
    }
  }
  return detail::classify(ctx, ctx.program_of(args[inner], flavor), args.subspan(inner + 1),
                          flavor, depth + 1);
}

// Files edited in place by sed -i / perl -i; the first operand is the script unless -e/-f
// gave one.
void in_place_targets(detail::Context& ctx, std::string_view program, Args args) {
  // Option letters whose value is the script: sed -e/-f, perl -e/-E.
  const std::string_view script_letters = program == "sed" ? "ef" : "eE";
  bool in_place = false;
  bool script_given = false;
  std::vector<std::string_view> operands;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!options || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a == "-i" && i + 1 < args.size() && args[i + 1].empty()) {  // BSD sed: -i ''
      in_place = true;
      ++i;
      continue;
    }
    if (a.starts_with("--")) {
      if (a.starts_with("--in-place")) in_place = true;
      if (a == "--expression" || a == "--file") {
        script_given = true;
        ++i;
      } else if (a.starts_with("--expression=") || a.starts_with("--file=")) {
        script_given = true;
      }
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (c == 'i') {  // the rest of the cluster is a backup suffix
        in_place = true;
        break;
      }
      if (script_letters.find(c) != std::string_view::npos) {
        script_given = true;
        if (k + 1 == a.size()) ++i;  // the value is the next argument
        break;
      }
    }
  }
  if (!in_place) return;
  std::size_t first = script_given ? 0 : 1;
  for (std::size_t k = first; k < operands.size(); ++k) ctx.push(ctx.a.writes, operands[k]);
}

bool upper_contains_table_statement(Args args) {
  bool candidate = false;
  for (const std::string& arg : args) {
    candidate = candidate || !ascii::is_ascii(arg) || ascii::icontains(arg, "drop") ||
                ascii::icontains(arg, "truncate");
  }
  if (!candidate) return false;
  std::string joined = join(args);
  std::string upper;
  if (ascii::is_ascii(joined)) {
    upper = ascii::upper(joined);
  } else {
    upper = unicode::to_upper(joined);
  }
  for (std::string_view s : kTableStatements) {
    if (text::contains(upper, s)) return true;
  }
  return false;
}

// The lowered arguments and their blank-joined text, computed on first use: most programs
// (and every wrapper in a long chain) need neither.
class LoweredArgs {
 public:
  explicit LoweredArgs(Args args) : args_(args) {}
  const std::vector<std::string>& list() {
    if (!list_) {
      list_.emplace();
      list_->reserve(args_.size());
      for (const std::string& arg : args_) list_->push_back(unicode::to_lower(arg));
    }
    return *list_;
  }
  const std::string& joined() {
    if (!joined_) joined_ = join(list());
    return *joined_;
  }

 private:
  Args args_;
  std::optional<std::vector<std::string>> list_;
  std::optional<std::string> joined_;
};

// One program's classification as its steps share it: the call, its lowered arguments, the
// program that finally runs, and whether a deleted operand exists only at run time.
struct Call {
  detail::Context& ctx;
  std::string_view program;
  Args args;
  ShellFlavor flavor;
  int depth;
  LoweredArgs low;
  std::string effective;
  bool unknown = false;  // some deleted operand exists only at run time

  void delete_operand(std::string_view arg) {
    if (ctx.runtime_operand(arg)) {
      unknown = true;
    } else {
      ctx.push(ctx.a.deletes, arg);
    }
  }
};

// 1. Nested shells and wrappers.
void nested_shells(Call& c) {
  detail::Context& ctx = c.ctx;
  const std::string_view program = c.program;
  const Args args = c.args;
  if (text::in_list(program, kBashShells)) {
    if (auto script = bash_script(args)) {
      detail::parse_line(ctx, *script, ShellFlavor::Bash, c.depth + 1);
    }
  } else if (text::in_list(program, kPowerShells)) {
    for (std::string_view flag : kEncodedCommandFlags) {
      if (any_equals(c.low.list(), flag)) {
        ctx.a.obfuscated = true;
        ctx.reason("obfuscated", "Runs a base64-encoded PowerShell command");
        break;
      }
    }
    if (auto script = option_rest(args, {"-command", "-c"})) {
      detail::parse_line(ctx, *script, ShellFlavor::PowerShell, c.depth + 1);
    }
  } else if (program == "cmd") {
    if (auto script = option_rest(args, {"/c", "/k"})) {
      detail::parse_line(ctx, *script, ShellFlavor::Bash, c.depth + 1);
    }
  } else if (!detail::classify_runner(ctx, program, args, c.flavor, c.depth, c.effective)) {
    for (const Wrapper& w : kWrappers) {
      if (w.program == program) c.effective = unwrap(ctx, w, args, c.flavor, c.depth);
    }
  }
}

// 2. Code evaluation. 3. Network tools. 4. Other network uses.
void evaluation_and_network(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const std::string_view program = c.program;
  const Args args = c.args;
  if (is_eval(program)) {
    a.obfuscated = true;
    ctx.reason("obfuscated", "Evaluates a string as code");
  }

  if (text::in_list(program, kNetworkTools)) {
    a.network = true;
    if (!a.hosts.empty()) {
      ctx.reason("network", "Sends or fetches data over the network (" + a.hosts.back() + ")");
    } else {
      ctx.reason("network", "Uses " + std::string(program) + " to access the network");
    }
    if (auto target = option_value(args, {"-o", "--output", "-outfile"})) {
      ctx.push(a.writes, *target);
      ctx.reason("write", "Saves a download to " + *target);
    }
    for (const std::string& arg : args) {
      std::size_t at = arg.find('@');
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(arg).substr(at + 1);
      if (!rest.empty() && !text::contains(rest, "://") &&
          (arg[0] == '@' || text::contains(arg, "=@"))) {
        ctx.push(a.reads, rest);
        ctx.reason("network", "Sends the contents of " + std::string(rest) + " over the network");
      }
    }
    if (auto file = option_value(args, {"-t", "--upload-file"})) {
      ctx.push(a.reads, *file);
      ctx.reason("network", "Uploads " + *file + " over the network");
    }
  }

  if (program == "rsync" && text::contains(c.low.joined(), ":")) {
    a.network = true;
    ctx.reason("network", "Transfers files to or from a remote host");
  }
  if (program == "certutil" &&
      (text::contains(c.low.joined(), "-urlcache") || text::contains(c.low.joined(), "urlcache"))) {
    a.network = true;
    ctx.reason("network", "Downloads a file via certutil");
  }
}

// 6. Deleting programs.
void deletes(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const std::string_view program = c.program;
  const Args args = c.args;
  LoweredArgs& low = c.low;
  if (program == "rm" || program == "remove-item") {
    for (const std::string& arg : args) {
      if (!starts_with_dash(arg)) c.delete_operand(arg);
    }
    bool recursive = false;
    bool destructive = false;
    bool forced = false;
    if (program == "rm") {
      for (const std::string& l : low.list()) {
        recursive = recursive ||
                    (l.starts_with("-") && !l.starts_with("--") && text::contains(l, "r")) ||
                    l == "--recursive";
        forced = forced || (l.starts_with("-") && !l.starts_with("--") && text::contains(l, "f")) ||
                 l == "--force";
      }
    } else {
      recursive = text::contains(low.joined(), "-recurse") || text::contains(low.joined(), "-r ") ||
                  any_equals(low.list(), "-recurse") || any_equals(low.list(), "-r");
      destructive = text::contains(low.joined(), "-force");
    }
    if (recursive || destructive || ctx.dangerous_delete()) a.destructive = true;
    if (c.unknown && a.deletes.empty()) {
      const std::string& what = ctx.runtime->description;
      ctx.reason("delete",
                 recursive ? "Deletes " + what + " and everything inside it" : "Deletes " + what);
    } else {
      ctx.reason("delete", delete_reason_text(a, recursive));
    }
    if (c.unknown) unknown_delete(ctx, recursive || forced);
  } else if (program == "rmdir") {
    // In Bash "/" starts a path; only cmd's rmdir takes "/s" switches.
    for (const std::string& arg : args) {
      bool option =
          starts_with_dash(arg) || (c.flavor == ShellFlavor::PowerShell && arg.starts_with("/"));
      if (!option) c.delete_operand(arg);
    }
    if (text::contains(low.joined(), "/s")) a.destructive = true;
    ctx.reason("delete", "Removes a directory");
    if (c.unknown) unknown_delete(ctx, false);
  } else if (program == "del" || program == "erase") {
    for (const std::string& arg : args) {
      if (!arg.starts_with("/")) c.delete_operand(arg);
    }
    if (text::contains(low.joined(), "/s") || text::contains(low.joined(), "/q"))
      a.destructive = true;
    ctx.reason("delete", "Deletes files");
    if (c.unknown) unknown_delete(ctx, false);
  }
}

// 7. Other destructive programs.
void destructive_programs(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const std::string_view program = c.program;
  if (text::in_list(program, kDiskTools) || (program.size() >= 4 && program.starts_with("mkfs"))) {
    a.destructive = true;
    ctx.reason("destructive", "Runs " + std::string(program) + ", a destructive disk operation");
  }
  if (program == "dd" && text::contains(c.low.joined(), "of=")) a.destructive = true;
  if (program == "truncate") {
    a.destructive = true;
    ctx.reason("destructive", "Truncates a file");
  }
  if (program == "find" && any_equals(c.low.list(), "-delete")) {
    a.destructive = true;
    ctx.reason("destructive", "Finds and deletes files");
    ctx.push(a.unknown_deletes, detail::kFilesFoundByFind);
  }
}

// 8. Copies and moves: what they read, write and take away.
void copies(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const std::string_view program = c.program;
  const Args args = c.args;
  LoweredArgs& low = c.low;
  std::vector<std::string_view> operands;
  std::optional<std::string_view> target_dir;
  if (program == "move" || c.flavor == ShellFlavor::PowerShell) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (starts_with_dash(args[i])) continue;
      if (program == "move" && text::in_list(low.list()[i], kMoveSwitches)) continue;
      operands.push_back(args[i]);
    }
  } else {
    Names values = program == "install" ? Names(kInstallValueOptions)
                   : program == "rsync" ? Names()
                                        : Names(kCopyValueOptions);
    FileOperands f = file_operands(args, values);
    operands = std::move(f.files);
    target_dir = f.target_dir;
  }
  const bool makes_dirs = program == "install" &&
                          (any_equals(low.list(), "-d") || any_equals(low.list(), "--directory"));
  if (makes_dirs) {
    for (std::string_view d : operands) ctx.push(a.writes, d);
  } else if (target_dir || operands.size() >= 2) {
    const bool moves = text::in_list(program, kMoves);
    const std::size_t sources = target_dir ? operands.size() : operands.size() - 1;
    for (std::size_t i = 0; i < sources; ++i) {
      ctx.push(a.reads, operands[i]);
      if (moves) c.delete_operand(operands[i]);
    }
    ctx.push(a.writes, target_dir ? *target_dir : operands.back());
  }
}

// 8. Reads and writes.
void reads_and_writes(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const std::string_view program = c.program;
  const Args args = c.args;
  if (text::in_list(program, kCopies)) copies(c);
  if (text::in_list(program, kChangers)) {
    for (std::string_view f : changed_files(program, args)) ctx.push(a.writes, f);
  }
  if (program == "ln") {
    // A link and what it points at both change hands: the name is written, and a protected
    // target named through the link could be read or written as if it were the link.
    FileOperands f = file_operands(args, kLnValueOptions);
    if (f.target_dir) ctx.push(a.writes, *f.target_dir);
    const std::size_t targets =
        f.target_dir || f.files.size() < 2 ? f.files.size() : f.files.size() - 1;
    for (std::size_t i = 0; i < f.files.size(); ++i) {
      ctx.push(a.writes, f.files[i]);
      if (i < targets) ctx.push(a.operands, f.files[i]);
    }
  }
  if (text::in_list(program, kReaders)) {
    for (const std::string& arg : args) {
      if (!starts_with_dash(arg)) ctx.push(a.reads, arg);
    }
  }
  if (text::in_list(program, kInspectors)) {
    // An empty word is a process substitution's output (diff <(sort a) <(sort b)).
    for (const std::string& arg : args) {
      if (!arg.empty() && !starts_with_dash(arg)) ctx.push(a.reads, arg);
    }
  }
  if (text::in_list(program, kWriters)) {
    for (const std::string& arg : args) {
      if (!starts_with_dash(arg)) ctx.push(a.writes, arg);
    }
    if (text::in_list(program, kPathWriters)) {
      if (auto path = option_value(args, {"-filepath", "-path"})) ctx.push(a.writes, *path);
    }
  }
  if (text::in_list(program, kInPlaceEditors)) in_place_targets(ctx, program, args);
  if (c.unknown) ctx.push(a.unknown_deletes, ctx.runtime->description);  // moved away
}

// 9. Privilege.
void privilege(Call& c) {
  detail::Context& ctx = c.ctx;
  LoweredArgs& low = c.low;
  for (const PrivilegeRule& rule : kPrivilegeRules) {
    if (rule.program != c.program) continue;
    bool applies = false;
    switch (rule.test) {
      case Test::Always: applies = true; break;
      case Test::JoinedHas: applies = text::contains(low.joined(), rule.a); break;
      case Test::JoinedHasEither:
        applies = text::contains(low.joined(), rule.a) || text::contains(low.joined(), rule.b);
        break;
      case Test::JoinedHasBoth:
        applies = text::contains(low.joined(), rule.a) && text::contains(low.joined(), rule.b);
        break;
      case Test::FirstArgIs:
        applies = !low.list().empty() && (low.list()[0] == rule.a || low.list()[0] == rule.b);
        break;
    }
    if (applies) {
      ctx.a.privilege = true;
      ctx.reason("privilege", rule.text);
    }
  }
  for (const Wrapper& w : kPrivilegeWrappers) {
    if (w.program == c.program) c.effective = unwrap(ctx, w, c.args, c.flavor, c.depth);
  }
}

// 10. Package installs.
void package_installs(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const Args args = c.args;
  LoweredArgs& low = c.low;
  std::size_t packages = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!starts_with_dash(args[i])) ++packages;
  }
  for (const InstallRule& rule : kInstallRules) {
    if (!text::in_list(c.program, rule.programs)) continue;
    if (!rule.verbs.empty() && (low.list().empty() || !text::in_list(low.list()[0], rule.verbs))) {
      continue;
    }
    switch (rule.effect) {
      case Effect::InstallPackages:
        if (packages >= 1) {
          a.install = true;
          ctx.reason("install", install_reason_text(packages, rule.text));
        }
        break;
      case Effect::Install:
        a.install = true;
        ctx.reason("install", rule.text);
        break;
      case Effect::Network:
        a.network = true;
        if (!rule.text.empty()) ctx.reason("network", rule.text);
        break;
    }
  }
}

// 11. Database statements, for every program. 12. Terminating processes.
void tables_and_kills(Call& c) {
  detail::Context& ctx = c.ctx;
  ShellAnalysis& a = ctx.a;
  const Args args = c.args;
  if (!args.empty() && upper_contains_table_statement(args)) {
    a.destructive = true;
    ctx.reason("destructive", "Drops or truncates a database table");
  }
  if (text::in_list(c.program, kKillers)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& l = c.low.list()[i];
      if ((l.empty() || (l[0] != '-' && l[0] != '/')) && !ctx.runtime_operand(args[i])) {
        ctx.push(a.kills, args[i]);
      }
    }
    if (auto name = option_value(args, {"/im", "-name", "/pid", "-id"})) ctx.push(a.kills, *name);
    ctx.reason("kill", "Terminates a running process");
  }
}

// What a program is given but no rule above records: operands it may read.
void remaining_operands(Call& c) {
  const Args args = c.args;
  if (c.program == "scp" || c.program == "sftp") {
    // Their identity file and configuration are used like ssh's; what else they are given they
    // send.
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-i" || args[i] == "-F") {
        ++i;
      } else if (!args[i].starts_with("-i") && !args[i].starts_with("-F")) {
        sent.push_back(args[i]);
      }
    }
    hand_operands(c.ctx, sent);
  } else if (c.program == "git" && git_index_paths(c.ctx, args)) {
    return;
  } else if (text::in_list(c.program, kPrinters) && !c.ctx.output_piped) {
    return;
  } else if (!known_operands(c.program)) {
    hand_operands(c.ctx, args);
  }
}

}  // namespace

namespace detail {

std::string join(std::span<const std::string> words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool any_equals(const std::vector<std::string>& lowered, std::string_view value) {
  for (const std::string& l : lowered) {
    if (l == value) return true;
  }
  return false;
}

std::string classify(Context& ctx, std::string_view program, Args args, ShellFlavor flavor,
                     int depth) {
  if (depth >= kMaxDepth) {  // a chain of wrappers deeper than the reader goes
    ctx.a.unparseable = true;
    return std::string(program);
  }
  Call c{ctx, program, args, flavor, depth, LoweredArgs{args}, std::string(program), false};
  if (text::in_list(program, kChangeDir)) change_dir(ctx, program, args);
  nested_shells(c);
  evaluation_and_network(c);
  // 5. git.
  if (program == "git" && !args.empty()) classify_git(ctx, args, c.low.list());
  deletes(c);
  destructive_programs(c);
  reads_and_writes(c);
  classify_trees(ctx, program, args, false);
  classify_editors(ctx, program, args);
  privilege(c);
  package_installs(c);
  tables_and_kills(c);
  classify_desktop(ctx, program, args);
  // 13. The clipboard, the keyring and the login session's environment.
  classify_secrets(ctx, program, args);
  remaining_operands(c);
  return c.effective;
}

bool is_killer(std::string_view program) { return text::in_list(program, kKillers); }

}  // namespace detail

std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    for (std::string_view name : names) {
      if (ascii::iequals(arg, name)) {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[i + 1];
      }
      if (arg.size() > name.size() && ascii::iequals(arg.substr(0, name.size()), name) &&
          (arg[name.size()] == '=' || arg[name.size()] == ':')) {
        return arg.substr(name.size() + 1);
      }
    }
  }
  return std::nullopt;
}

bool is_eval(std::string_view program) {
  return program == "eval" || program == "invoke-expression";
}

bool is_dangerous_delete_target(std::string_view operand) {
  auto trim_char = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  std::string_view t = operand;
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) {
    t.remove_suffix(1);
  }
  t = trim_char(trim_char(t, '"'), '\'');
  if (t == "/" || t == "~" || t == "/*" || t == "~/") return true;
  if (t.starts_with("$HOME")) return true;
  std::string l = unicode::to_lower(t);
  if (l == "c:\\" || l == "c:/") return true;
  return l.size() >= 10 && (l.starts_with("c:\\windows") || l.starts_with("c:/windows"));
}

std::string delete_reason_text(const ShellAnalysis& analysis, bool recursive) {
  std::string what = analysis.deletes.empty() ? std::string("files") : analysis.deletes.front();
  return recursive ? "Deletes " + what + " and everything inside it" : "Deletes " + what;
}

std::string install_reason_text(std::size_t count, std::string_view kind) {
  if (count == 1) return "Installs a " + std::string(kind);
  return "Installs " + std::to_string(count) + " " + std::string(kind) + "s";
}

}  // namespace mirq::shell
