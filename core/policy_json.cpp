/*
 * Reads and writes a Policy as JSON through table-driven descriptions. Each struct has an array of
 * Field entries; an entry names a member directly, an enumeration with its name array, a nested
 * object with its own Table, or a Custom trio of reader, pretty writer and value builder. Each
 * Table adds the type name and a default builder. deserialize_policy runs a FieldReader over
 * kPolicy, serialize_policy writes pretty text, and policy_to_json and policy_digest build a
 * boost::json value from the same tables. The lookup functions map keys and names through these
 * same tables and arrays.
 */
#include "core/policy_json.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/audit.hpp"
#include "json_text/json_write.hpp"

namespace mirq {
namespace {

using json::Field;
using json::FieldReader;
using json::Kind;
using json::Table;

// Each index is the enumerator value, matching the declaration order in policy.hpp and the
// to_string arrays of policy.cpp; if the orders differed, a name would be read into the wrong
// value.
constexpr std::array<std::string_view, 4> kRiskTierNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 3> kHostActionNames = {"allow", "ask", "deny"};
constexpr std::array<std::string_view, 2> kPolicyModeNames = {"enforce", "monitor"};

// The smallest magnitude that rounds to an infinite float: halfway between FLT_MAX and 2^128.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// The network part of default_policy, built again here from the same defaults spans and passed to
// kNetwork as its default builder.
NetworkPolicy default_network_policy() {
  return NetworkPolicy{string_list_from_static(defaults::kBlockedHosts),
                       string_list_from_static(defaults::kAllowedHosts), HostAction::allow};
}

// Only ask is filled, with "mcp__*".
ToolPolicy default_tool_policy() {
  return ToolPolicy{{}, string_list_from_static(defaults::kToolAsk), {}};
}

Approvals default_approvals() { return Approvals{}; }

// Only the detector differs from the declared defaults; secretHosts stays empty.
PrivacyPolicy default_privacy_policy() {
  PrivacyPolicy p;
  p.detector = default_detector_config();
  return p;
}

// ---- minEntropy: any number, kept in single precision

// One that would round to infinity is refused: both writers would put null there, and the file
// could then no longer be read.
bool read_min_entropy(FieldReader& r, DetectorConfig& d) {
  json::Reader& in = r.reader();
  auto k = in.peek();
  // A failed peek or number read returns false without adding an error here.
  if (!k) return false;
  if (*k != Kind::Number) return r.fail_type(*k, "f32");
  auto n = in.read_number();
  if (!n) return false;
  switch (n->type) {
    // Integers go straight to float; even the largest 64-bit value is far below FLT_MAX, so they
    // need no overflow test.
    case json::Number::Type::Unsigned: d.minEntropy = static_cast<float>(n->u); return true;
    case json::Number::Type::Negative: d.minEntropy = static_cast<float>(n->i); return true;
    case json::Number::Type::Float: break;
  }
  // The negated less-than also refuses NaN, since every comparison with NaN is false. For example,
  // FLT_MAX (about 3.4028235e38) passes and is kept, while 3.5e38 is above the limit and refused.
  if (!(std::fabs(n->d) < kFloatOverflow))
    return r.fail_number(*n, "invalid value: ", "a finite f32 for `minEntropy`");
  d.minEntropy = static_cast<float>(n->d);
  return true;
}

void pretty_min_entropy(PrettyWriter& w, const DetectorConfig& d) {
  // Reading never stores a non-finite value, but a Policy built in code may hold one, and it is
  // written as null.
  if (std::isfinite(d.minEntropy)) {
    json::write_float(w.out, d.minEntropy);
  } else {
    w.out += "null";
  }
}

// The double equal to the float, so the value keeps exactly what was read.
boost::json::value min_entropy_value(const DetectorConfig& d) {
  // A non-finite value becomes a JSON null, matching the pretty writer.
  if (!std::isfinite(d.minEntropy)) return nullptr;
  return static_cast<double>(d.minEntropy);
}

// ---- secretHosts: placeholder key to host list, keys in byte order

// Of a key given twice, the later list counts.
bool read_secret_hosts(FieldReader& r, PrivacyPolicy& p) {
  json::Reader& in = r.reader();
  auto k = in.peek();
  if (!k) return false;
  // Anything other than an object is a type error that names "a map".
  if (*k != Kind::Object) return r.fail_type(*k, "a map");
  if (!in.begin_object()) return false;
  // The map is cleared first, so the result holds only the keys of this object and nothing the
  // Policy held before.
  p.secretHosts.clear();
  std::string key;
  while (in.next_key(key)) {
    StringList list;
    // A failed list read stops the whole read at once.
    if (!r.read_string_list(list)) return false;
    p.secretHosts.insert_or_assign(key, std::move(list));
  }
  // Once next_key stops, the result depends on whether the reader has failed.
  return !r.failed();
}

void pretty_secret_hosts(PrettyWriter& w, const PrivacyPolicy& p) {
  pretty_begin_object(w);
  // std::map iterates in key byte order, so the output is sorted whatever the input order, and a
  // key read twice appears once.
  for (const auto& [key, list] : p.secretHosts) {
    pretty_key(w, key);
    pretty_string_list(w, list);
  }
  pretty_end_object(w);
}

boost::json::value secret_hosts_value(const PrivacyPolicy& p) {
  boost::json::object hosts;
  // Keys are unique in the map, so each assignment adds a new member.
  for (const auto& [key, list] : p.secretHosts) hosts[key] = json::string_array(list);
  return hosts;
}

// ---- the tables: fields in declaration order, which is also the element order of the array form

constexpr Field<NetworkPolicy> kNetworkFields[] = {
    {"blocked", &NetworkPolicy::blocked},
    {"allowed", &NetworkPolicy::allowed},
    {"unknown", json::enumeration<&NetworkPolicy::unknown>(kHostActionNames)},
};
constexpr Table<NetworkPolicy> kNetwork{kNetworkFields, "struct NetworkPolicy",
                                        default_network_policy, true};

constexpr Field<FsPolicy> kFsFields[] = {
    {"blockedRead", &FsPolicy::blockedRead},
    {"blockedWrite", &FsPolicy::blockedWrite},
    {"sensitive", &FsPolicy::sensitive},
};
constexpr Table<FsPolicy> kFs{kFsFields, "struct FsPolicy", default_fs_policy, true};

constexpr Field<CommandPolicy> kCommandFields[] = {
    {"blocked", &CommandPolicy::blocked},
    {"ask", &CommandPolicy::ask},
    {"allowed", &CommandPolicy::allowed},
};
constexpr Table<CommandPolicy> kCommands{kCommandFields, "struct CommandPolicy",
                                         default_command_policy, true};

constexpr Field<ToolPolicy> kToolFields[] = {
    {"blocked", &ToolPolicy::blocked},
    {"ask", &ToolPolicy::ask},
    {"allowedMcp", &ToolPolicy::allowedMcp},
};
constexpr Table<ToolPolicy> kTools{kToolFields, "struct ToolPolicy", default_tool_policy, true};

constexpr Field<Approvals> kApprovalsFields[] = {
    {"autoAllowLowRisk", &Approvals::autoAllowLowRisk},
    {"holdToApproveFrom", json::enumeration<&Approvals::holdToApproveFrom>(kRiskTierNames)},
    {"blockFrom", json::enumeration<&Approvals::blockFrom>(kRiskTierNames)},
    {"holdMs", &Approvals::holdMs},
};
constexpr Table<Approvals> kApprovals{kApprovalsFields, "struct Approvals", default_approvals,
                                      true};

// clang-format off
constexpr Field<DetectorConfig> kDetectorFields[] = {
    {"secrets", &DetectorConfig::secrets},
    {"pii", &DetectorConfig::pii},
    {"emails", &DetectorConfig::emails},
    {"phones", &DetectorConfig::phones},
    {"cards", &DetectorConfig::cards},
    {"ibans", &DetectorConfig::ibans},
    {"ips", &DetectorConfig::ips},
    {"nationalIds", &DetectorConfig::nationalIds},
    {"genericEntropy", &DetectorConfig::genericEntropy},
    {"minEntropy", json::Custom<DetectorConfig>{read_min_entropy, pretty_min_entropy,
                                                min_entropy_value}},
    {"customTerms", &DetectorConfig::customTerms},
    {"allowlist", &DetectorConfig::allowlist},
};
// clang-format on
constexpr Table<DetectorConfig> kDetector{kDetectorFields, "struct DetectorConfig",
                                          default_detector_config, true};

// clang-format off
constexpr Field<PrivacyPolicy> kPrivacyFields[] = {
    {"detector", json::object<&PrivacyPolicy::detector, kDetector>()},
    {"blockSecretPromptsWithoutGateway", &PrivacyPolicy::blockSecretPromptsWithoutGateway},
    {"maskToolOutput", &PrivacyPolicy::maskToolOutput},
    {"secretHosts", json::Custom<PrivacyPolicy>{read_secret_hosts, pretty_secret_hosts,
                                                secret_hosts_value}},
};
// clang-format on
constexpr Table<PrivacyPolicy> kPrivacy{kPrivacyFields, "struct PrivacyPolicy",
                                        default_privacy_policy, true};

constexpr Field<LocalAiConfig> kLocalAiFields[] = {
    {"enabled", &LocalAiConfig::enabled},
    {"endpoint", &LocalAiConfig::endpoint},
    {"model", &LocalAiConfig::model},
    {"deepScanPrompts", &LocalAiConfig::deepScanPrompts},
    {"deepScanDocuments", &LocalAiConfig::deepScanDocuments},
    {"explainRisk", &LocalAiConfig::explainRisk},
    {"waitForPromptScan", &LocalAiConfig::waitForPromptScan},
    {"timeoutMs", &LocalAiConfig::timeoutMs},
};
constexpr Table<LocalAiConfig> kLocalAi{kLocalAiFields, "struct LocalAiConfig",
                                        default_local_ai_config, true};

// Nested sections go through json::object with their own Table, so each is read and written by the
// same rules as a top-level struct. The entry order sets both the output order and the PolicyField
// numbering.
constexpr Field<Policy> kPolicyFields[] = {
    {"version", &Policy::version},
    {"mode", json::enumeration<&Policy::mode>(kPolicyModeNames)},
    {"network", json::object<&Policy::network, kNetwork>()},
    {"filesystem", json::object<&Policy::filesystem, kFs>()},
    {"commands", json::object<&Policy::commands, kCommands>()},
    {"tools", json::object<&Policy::tools, kTools>()},
    {"approvals", json::object<&Policy::approvals, kApprovals>()},
    {"privacy", json::object<&Policy::privacy, kPrivacy>()},
    {"localAi", json::object<&Policy::localAi, kLocalAi>()},
};
constexpr Table<Policy> kPolicy{kPolicyFields, "struct Policy", default_policy, true};

// The lookup enumerations name the table's fields in order, with `ignored` last.
template <typename E, typename T>
E lookup_field(const Table<T>& table, std::string_view key) {
  // The enumeration must fit within kMaxFields. For example, policy_field("mode") finds index 1
  // and returns that PolicyField, while an unknown key returns ignored.
  static_assert(static_cast<std::size_t>(E::ignored) <= json::kMaxFields);
  const std::optional<std::size_t> i = json::field_index(table, key);
  return i ? static_cast<E>(*i) : E::ignored;
}

// Each array must have exactly as many entries as its enumeration has members before ignored, so
// adding a field on only one side stops the build.
static_assert(std::size(kPolicyFields) == static_cast<std::size_t>(PolicyField::ignored));
static_assert(std::size(kNetworkFields) == static_cast<std::size_t>(NetworkPolicyField::ignored));
static_assert(std::size(kFsFields) == static_cast<std::size_t>(FsPolicyField::ignored));
static_assert(std::size(kCommandFields) == static_cast<std::size_t>(CommandPolicyField::ignored));
static_assert(std::size(kToolFields) == static_cast<std::size_t>(ToolPolicyField::ignored));
static_assert(std::size(kApprovalsFields) == static_cast<std::size_t>(ApprovalsField::ignored));
static_assert(std::size(kPrivacyFields) == static_cast<std::size_t>(PrivacyPolicyField::ignored));
static_assert(std::size(kDetectorFields) == static_cast<std::size_t>(DetectorConfigField::ignored));
static_assert(std::size(kLocalAiFields) == static_cast<std::size_t>(LocalAiConfigField::ignored));

template <typename E, std::size_t N>
VariantLookup<E> lookup_variant(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  // For an unknown name the index is empty and variant_index's error text is passed on;
  // risk_tier_variant("high") gives RiskTier::high, index 2.
  json::VariantIndex v = json::variant_index(names, text);
  if (!v.index) return {std::nullopt, std::move(v.error)};
  return {static_cast<E>(*v.index), {}};
}

}  // namespace

// The Policy is accepted only when both read_object and finish succeed; otherwise no value comes
// back, only the reader's error text.
PolicyReadResult deserialize_policy(std::string_view text) {
  FieldReader r(text);
  Policy p;
  if (r.read_object(p, kPolicy) && r.finish()) return {std::move(p), {}};
  return {std::nullopt, r.error_text()};
}

PolicyField policy_field(std::string_view key) { return lookup_field<PolicyField>(kPolicy, key); }
NetworkPolicyField network_policy_field(std::string_view key) {
  return lookup_field<NetworkPolicyField>(kNetwork, key);
}
FsPolicyField fs_policy_field(std::string_view key) {
  return lookup_field<FsPolicyField>(kFs, key);
}
CommandPolicyField command_policy_field(std::string_view key) {
  return lookup_field<CommandPolicyField>(kCommands, key);
}
ToolPolicyField tool_policy_field(std::string_view key) {
  return lookup_field<ToolPolicyField>(kTools, key);
}
ApprovalsField approvals_field(std::string_view key) {
  return lookup_field<ApprovalsField>(kApprovals, key);
}
PrivacyPolicyField privacy_policy_field(std::string_view key) {
  return lookup_field<PrivacyPolicyField>(kPrivacy, key);
}
DetectorConfigField detector_config_field(std::string_view key) {
  return lookup_field<DetectorConfigField>(kDetector, key);
}
LocalAiConfigField local_ai_config_field(std::string_view key) {
  return lookup_field<LocalAiConfigField>(kLocalAi, key);
}

VariantLookup<RiskTier> risk_tier_variant(std::string_view text) {
  return lookup_variant<RiskTier>(kRiskTierNames, text);
}
VariantLookup<HostAction> host_action_variant(std::string_view text) {
  return lookup_variant<HostAction>(kHostActionNames, text);
}
VariantLookup<PolicyMode> policy_mode_variant(std::string_view text) {
  return lookup_variant<PolicyMode>(kPolicyModeNames, text);
}

boost::json::value detector_config_to_value(const DetectorConfig& c) {
  return json::object_value(c, kDetector);
}

boost::json::value policy_to_json(const Policy& p) { return json::object_value(p, kPolicy); }

// Writes the key and then the object; the enclosing object and its separators are left to the
// caller.
void write_approvals_pretty(PrettyWriter& w, const Approvals& a) {
  pretty_key(w, "approvals");
  json::write_object_pretty(w, a, kApprovals);
}

void write_privacy_pretty(PrettyWriter& w, const PrivacyPolicy& p) {
  pretty_key(w, "privacy");
  json::write_object_pretty(w, p, kPrivacy);
}

void write_local_ai_pretty(PrettyWriter& w, const LocalAiConfig& c) {
  pretty_key(w, "localAi");
  json::write_object_pretty(w, c, kLocalAi);
}

// Ends the text with a newline after the closing brace.
std::string serialize_policy(const Policy& p) {
  PrettyWriter w;
  json::write_object_pretty(w, p, kPolicy);
  w.out += '\n';
  return std::move(w.out);
}

// The hash is taken over the canonical text of the same value policy_to_json builds, so the
// formatting of any source file plays no part, while any change in a field value, minEntropy
// included, does.
std::string policy_digest(const Policy& p) {
  std::string text;
  audit::write_canonical_json(json::object_value(p, kPolicy), text);
  return audit::sha256_hex(text);
}

// Keeps first as it is, duplicates included, then appends each item of second not seen yet. For
// example, first {a, b, a} and second {b, c, c} give {a, b, a, c}. The set holds views into first
// and second, and neither changes while the set lives.
StringList string_list_union(const StringList& first, const StringList& second) {
  StringList out = first;
  std::unordered_set<std::string_view> held(first.begin(), first.end());
  for (const auto& s : second) {
    if (held.insert(s).second) out.push_back(s);
  }
  return out;
}

// Keeps first's order and duplicates, dropping any item that is absent from second. For example,
// first {a, b, a, c} and second {a, c} give {a, a, c}.
StringList string_list_intersection(const StringList& first, const StringList& second) {
  const std::unordered_set<std::string_view> wanted(second.begin(), second.end());
  StringList out;
  for (const auto& s : first) {
    if (wanted.contains(s)) out.push_back(s);
  }
  return out;
}

}  // namespace mirq
