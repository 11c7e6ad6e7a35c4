// The user's protection policy and its built-in defaults. A Policy is a plain value, built whole
// and read-only afterwards, so any number of threads may read one without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirq {

using StringList = std::vector<std::string>;

// Enumerator order is the index into the name arrays of policy.cpp and policy_json.cpp, so
// reordering changes what is written and read.
enum class PolicyMode { enforce, monitor };
enum class HostAction { allow, ask, deny };  // in order of strictness
// Approvals keeps both of its thresholds as values of this type.
enum class RiskTier { low, medium, high, critical };

struct NetworkPolicy {
  StringList blocked;
  StringList allowed;
  // Declared as allow here and also in the default builders, so an empty Policy and default_policy
  // agree on it.
  HostAction unknown = HostAction::allow;
  // Defaulted equality compares member by member and lists element by element, so the same hosts
  // in another order count as different.
  bool operator==(const NetworkPolicy&) const = default;
};

struct FsPolicy {
  StringList blockedRead;
  StringList blockedWrite;
  StringList sensitive;
  bool operator==(const FsPolicy&) const = default;
};

struct CommandPolicy {
  StringList blocked;
  StringList ask;
  StringList allowed;
  bool operator==(const CommandPolicy&) const = default;
};

struct ToolPolicy {
  StringList blocked;
  StringList ask;
  StringList allowedMcp;
  bool operator==(const ToolPolicy&) const = default;
};

// Defaults: low risk is auto-allowed, hold-to-approve starts at high, blocking starts at critical,
// and holdMs is 1500.
struct Approvals {
  bool autoAllowLowRisk = true;
  RiskTier holdToApproveFrom = RiskTier::high;
  RiskTier blockFrom = RiskTier::critical;
  std::uint32_t holdMs = 1500;
  bool operator==(const Approvals&) const = default;
};

struct DetectorConfig {
  bool secrets = true;
  bool pii = true;
  bool emails = true;
  bool phones = true;
  bool cards = true;
  bool ibans = true;
  // Only two detectors are off by default: ips and genericEntropy.
  bool ips = false;
  bool nationalIds = true;
  bool genericEntropy = false;
  // Kept as a float; policy_json refuses any value that would round to infinity.
  float minEntropy = 3.5f;
  StringList customTerms;
  // Empty here; default_detector_config fills it from the built-in allowlist.
  StringList allowlist;
  bool operator==(const DetectorConfig&) const = default;
};

struct PrivacyPolicy {
  DetectorConfig detector;
  bool blockSecretPromptsWithoutGateway = true;
  bool maskToolOutput = true;
  // Bare placeholder key (KIND_N) to the host patterns that may receive that secret; byte order.
  std::map<std::string, StringList> secretHosts;
  bool operator==(const PrivacyPolicy&) const = default;
};

// Off by default, with a loopback endpoint and a timeoutMs of 20000.
struct LocalAiConfig {
  bool enabled = false;
  std::string endpoint = "http://127.0.0.1:11434";
  std::string model = "gemma3:4b";
  bool deepScanPrompts = true;
  bool deepScanDocuments = true;
  bool explainRisk = true;
  bool waitForPromptScan = false;
  std::uint64_t timeoutMs = 20000;
  bool operator==(const LocalAiConfig&) const = default;
};

// Default construction leaves every list empty; default_policy is what fills in the built-in
// tables.
struct Policy {
  std::uint32_t version = 1;
  PolicyMode mode = PolicyMode::enforce;
  NetworkPolicy network;
  FsPolicy filesystem;
  CommandPolicy commands;
  ToolPolicy tools;
  Approvals approvals;
  PrivacyPolicy privacy;
  LocalAiConfig localAi;
  // Compares the whole tree, the secretHosts map included.
  bool operator==(const Policy&) const = default;
};

// Built-in tables of the defaults, in their stated order.
namespace defaults {
// The counts are the sizes of the arrays these spans view in policy.cpp.
extern const std::span<const std::string_view> kBlockedHosts;    // 16
extern const std::span<const std::string_view> kAllowedHosts;    // 24
extern const std::span<const std::string_view> kToolAsk;         // "mcp__*"
extern const std::span<const std::string_view> kBlockedRead;     // 10
extern const std::span<const std::string_view> kBlockedWrite;    // 8
extern const std::span<const std::string_view> kSensitive;       // 17
extern const std::span<const std::string_view> kCommandBlocked;  // 11
extern const std::span<const std::string_view> kCommandAsk;      // 5
extern const std::span<const std::string_view> kCommandAllowed;  // 16
extern const std::span<const std::string_view> kAllowlist;       // 6
}  // namespace defaults

// Copies the table into owned strings, keeping its order.
StringList string_list_from_static(std::span<const std::string_view> table);
Policy default_policy();
DetectorConfig default_detector_config();
LocalAiConfig default_local_ai_config();
CommandPolicy default_command_policy();
FsPolicy default_fs_policy();

// Lower-case names, as in policy.json.
std::string_view to_string(PolicyMode m);
std::string_view to_string(HostAction a);
std::string_view to_string(RiskTier t);

}  // namespace mirq
