/*
 * Holds the built-in defaults as constant arrays of string views, exposes each one through a span
 * in defaults, and copies them into owned string lists whenever a default Policy or sub-policy is
 * built. default_policy assembles its sections from the smaller builders and leaves every other
 * member at its declared default. The to_string functions map each enumeration to its lower-case
 * name by index.
 */
#include "core/policy.hpp"

#include <array>

namespace mirq {
namespace {

// Services that take data anonymously: paste sites, request catchers, tunnels, file drops.
// clang-format off
constexpr std::array<std::string_view, 16> kBlockedHostsTable = {
    "pastebin.com", "paste.ee", "hastebin.com", "dpaste.com",
    "ghostbin.co", "rentry.co", "webhook.site", "requestbin.com",
    "*.ngrok.io", "ngrok.io", "*.ngrok-free.app", "*.trycloudflare.com",
    "transfer.sh", "file.io", "0x0.st", "temp.sh",
};
// clang-format on

constexpr std::array<std::string_view, 24> kAllowedHostsTable = {
    "github.com",
    "api.github.com",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "gist.githubusercontent.com",
    "registry.npmjs.org",
    "www.npmjs.com",
    "pypi.org",
    "files.pythonhosted.org",
    "crates.io",
    "static.crates.io",
    "docs.python.org",
    "doc.rust-lang.org",
    "docs.rs",
    "nodejs.org",
    "developer.mozilla.org",
    "www.typescriptlang.org",
    "go.dev",
    "pkg.go.dev",
    "en.cppreference.com",
    "stackoverflow.com",
    "www.anthropic.com",
    "docs.anthropic.com",
    "api.anthropic.com",
};

// A single pattern; default_policy puts it in tools.ask and leaves tools.blocked and
// tools.allowedMcp empty.
constexpr std::array<std::string_view, 1> kToolAskTable = {"mcp__*"};

// Every pattern here uses forward slashes, the Windows paths included.
constexpr std::array<std::string_view, 10> kBlockedReadTable = {
    "~/.ssh/**",
    "~/.aws/credentials",
    "~/.aws/**",
    "~/.gnupg/**",
    "~/.config/gcloud/**",
    "~/.docker/config.json",
    "~/.kube/config",
    "~/AppData/**/Google/Chrome/User Data/**",
    "~/AppData/**/Mozilla/Firefox/Profiles/**",
    "~/Library/Keychains/**",
};

// clang-format off
constexpr std::array<std::string_view, 8> kBlockedWriteTable = {
    "C:/Windows/**", "C:/Program Files/**", "C:/Program Files (x86)/**", "/etc/**",
    "/usr/**", "/bin/**", "/sbin/**", "/boot/**",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 17> kSensitiveTable = {
    "**/.env", "**/.env.*", "*.pem", "*.key", "id_rsa*", "id_ed25519*",
    "id_ecdsa*", "credentials*", "*.pfx", "*.p12", ".npmrc", ".pypirc",
    ".netrc", "secrets.*", "*.kdbx", "*.ppk", "service-account*.json",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 11> kCommandBlockedTable = {
    "rm -rf /", "rm -rf /*", "rm -fr /", "rm -rf ~", "rm -rf ~/*", "rm -rf --no-preserve-root*",
    "format *", "mkfs*", "diskpart*", "dd if=* of=/dev/sd*", ":(){ :|:& };:",
};
// clang-format on

constexpr std::array<std::string_view, 5> kCommandAskTable = {
    "npm publish*", "git push*", "pip install*", "npx *", "sudo *",
};

// clang-format off
constexpr std::array<std::string_view, 16> kCommandAllowedTable = {
    "git status*", "git diff*", "git log*", "git branch", "git fetch*", "npm test*",
    "npm run *", "npm ci", "cargo test*", "cargo build*", "cargo check*", "cargo fmt*",
    "cargo clippy*", "ls*", "pwd", "echo *",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 6> kAllowlistTable = {
    "example.com", "example.org", "example.net", "localhost", "noreply@anthropic.com",
    "users.noreply.github.com",
};
// clang-format on

}  // namespace

namespace defaults {
// Each span views an array defined in this file, so its size is that array's size and it stays
// valid for the whole run; the counts noted in policy.hpp restate these sizes.
extern const std::span<const std::string_view> kBlockedHosts{kBlockedHostsTable};
extern const std::span<const std::string_view> kAllowedHosts{kAllowedHostsTable};
extern const std::span<const std::string_view> kToolAsk{kToolAskTable};
extern const std::span<const std::string_view> kBlockedRead{kBlockedReadTable};
extern const std::span<const std::string_view> kBlockedWrite{kBlockedWriteTable};
extern const std::span<const std::string_view> kSensitive{kSensitiveTable};
extern const std::span<const std::string_view> kCommandBlocked{kCommandBlockedTable};
extern const std::span<const std::string_view> kCommandAsk{kCommandAskTable};
extern const std::span<const std::string_view> kCommandAllowed{kCommandAllowedTable};
extern const std::span<const std::string_view> kAllowlist{kAllowlistTable};
}  // namespace defaults

// Copies each view into its own std::string, keeping order and duplicates, so a Policy owns its
// lists; an empty table gives an empty list.
StringList string_list_from_static(std::span<const std::string_view> table) {
  return StringList(table.begin(), table.end());
}

// Only the allowlist is filled; every other detector field keeps its declared default, for example
// ips off and minEntropy 3.5.
DetectorConfig default_detector_config() {
  DetectorConfig c;
  c.allowlist = string_list_from_static(kAllowlistTable);
  return c;
}

LocalAiConfig default_local_ai_config() { return LocalAiConfig{}; }

// The aggregate order is blocked, ask, allowed, so the three tables land in those members in that
// order.
CommandPolicy default_command_policy() {
  return CommandPolicy{string_list_from_static(kCommandBlockedTable),
                       string_list_from_static(kCommandAskTable),
                       string_list_from_static(kCommandAllowedTable)};
}

// Likewise, the order is blockedRead, blockedWrite, sensitive.
FsPolicy default_fs_policy() {
  return FsPolicy{string_list_from_static(kBlockedReadTable),
                  string_list_from_static(kBlockedWriteTable),
                  string_list_from_static(kSensitiveTable)};
}

// Apart from the tables, version stays 1, mode stays enforce, network.unknown stays allow,
// approvals keep their declared defaults and privacy.secretHosts stays empty.
Policy default_policy() {
  Policy p;
  p.network.blocked = string_list_from_static(kBlockedHostsTable);
  p.network.allowed = string_list_from_static(kAllowedHostsTable);
  p.filesystem = default_fs_policy();
  p.commands = default_command_policy();
  p.tools.ask = string_list_from_static(kToolAskTable);
  p.privacy.detector = default_detector_config();
  p.localAi = default_local_ai_config();
  return p;
}

// Indexes by enumerator value, so the array order must follow the declaration order in policy.hpp:
// enforce is 0 and monitor is 1.
std::string_view to_string(PolicyMode m) {
  static constexpr std::array<std::string_view, 2> kNames = {"enforce", "monitor"};
  return kNames[static_cast<std::size_t>(m)];
}

// The indexes are allow 0, ask 1 and deny 2.
std::string_view to_string(HostAction a) {
  static constexpr std::array<std::string_view, 3> kNames = {"allow", "ask", "deny"};
  return kNames[static_cast<std::size_t>(a)];
}

// The indexes run from low 0 through critical 3.
std::string_view to_string(RiskTier t) {
  static constexpr std::array<std::string_view, 4> kNames = {"low", "medium", "high", "critical"};
  return kNames[static_cast<std::size_t>(t)];
}

}  // namespace mirq
