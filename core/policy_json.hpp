// policy.json: the reader with exact error texts, the field and value lookups every policy reader
// shares, the writers, the policy digest that audit receipts carry, and the list merges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_fields.hpp"
#include "core/policy.hpp"

namespace mirq {

struct PolicyReadResult {
  std::optional<Policy> policy;  // the complete policy, absent keys filled from the defaults
  std::string error;             // "{message} at line {} column {}" when policy is empty
};

// Reads policy.json text. On any error nothing partial is returned.
PolicyReadResult deserialize_policy(std::string_view text);

// Field lookups: exact, case-sensitive key comparison; fields in declaration order, which is also
// the element order of the array form.
enum class PolicyField {
  version,
  mode,
  network,
  filesystem,
  commands,
  tools,
  approvals,
  privacy,
  localAi,
  ignored
};
enum class NetworkPolicyField { blocked, allowed, unknown, ignored };
enum class FsPolicyField { blockedRead, blockedWrite, sensitive, ignored };
enum class CommandPolicyField { blocked, ask, allowed, ignored };
enum class ToolPolicyField { blocked, ask, allowedMcp, ignored };
enum class ApprovalsField { autoAllowLowRisk, holdToApproveFrom, blockFrom, holdMs, ignored };
enum class PrivacyPolicyField {
  detector,
  blockSecretPromptsWithoutGateway,
  maskToolOutput,
  secretHosts,
  ignored
};
enum class DetectorConfigField {
  secrets,
  pii,
  emails,
  phones,
  cards,
  ibans,
  ips,
  nationalIds,
  genericEntropy,
  minEntropy,
  customTerms,
  allowlist,
  ignored
};
enum class LocalAiConfigField {
  enabled,
  endpoint,
  model,
  deepScanPrompts,
  deepScanDocuments,
  explainRisk,
  waitForPromptScan,
  timeoutMs,
  ignored
};

PolicyField policy_field(std::string_view key);
NetworkPolicyField network_policy_field(std::string_view key);
FsPolicyField fs_policy_field(std::string_view key);
CommandPolicyField command_policy_field(std::string_view key);
ToolPolicyField tool_policy_field(std::string_view key);
ApprovalsField approvals_field(std::string_view key);
PrivacyPolicyField privacy_policy_field(std::string_view key);
DetectorConfigField detector_config_field(std::string_view key);
LocalAiConfigField local_ai_config_field(std::string_view key);

// Enumeration lookups: the value, or "unknown variant `{}`, expected ..." in error.
template <typename E>
struct VariantLookup {
  std::optional<E> value;
  std::string error;
};
VariantLookup<RiskTier> risk_tier_variant(std::string_view text);
VariantLookup<HostAction> host_action_variant(std::string_view text);
VariantLookup<PolicyMode> policy_mode_variant(std::string_view text);

// The detector settings as a JSON object, keys in declaration order.
boost::json::value detector_config_to_value(const DetectorConfig& config);

// The whole policy as the JSON object policy.json holds, keys in the file's order (a non-finite
// minEntropy is null); the pages get it compact.
boost::json::value policy_to_json(const Policy& p);

// The pretty writer that policy.json's writer drives entry by entry (core/json_fields.hpp).
using json::pretty_begin_object;
using json::pretty_bool;
using json::pretty_end_object;
using json::pretty_key;
using json::pretty_string;
using json::pretty_string_list;
using json::pretty_unsigned;
using json::PrettyWriter;

// The last three entries of policy.json, appended to the open top-level object in this order.
void write_approvals_pretty(PrettyWriter& w, const Approvals& a);
void write_privacy_pretty(PrettyWriter& w, const PrivacyPolicy& p);
void write_local_ai_pretty(PrettyWriter& w, const LocalAiConfig& c);

// The whole of policy.json as the desktop writes it: the first six entries, then the three above,
// two spaces per level, and a final line feed.
std::string serialize_policy(const Policy& p);

// SHA-256 of the canonical JSON of the whole policy: 64 lower-case hex digits.
std::string policy_digest(const Policy& p);

// first, then each text of second that the result does not hold yet.
StringList string_list_union(const StringList& first, const StringList& second);
// The texts of first, in order and with their repeats, that occur in second.
StringList string_list_intersection(const StringList& first, const StringList& second);

}  // namespace mirq
