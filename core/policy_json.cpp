#include "core/policy_json.hpp"

#include <array>
#include <bitset>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/audit.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace mirq {
namespace {

using json::Kind;

constexpr std::array<std::string_view, 9> kPolicyFields = {"version",    "mode",     "network",
                                                           "filesystem", "commands", "tools",
                                                           "approvals",  "privacy",  "localAi"};
constexpr std::array<std::string_view, 3> kNetworkFields = {"blocked", "allowed", "unknown"};
constexpr std::array<std::string_view, 3> kFsFields = {"blockedRead", "blockedWrite", "sensitive"};
constexpr std::array<std::string_view, 3> kCommandFields = {"blocked", "ask", "allowed"};
constexpr std::array<std::string_view, 3> kToolFields = {"blocked", "ask", "allowedMcp"};
constexpr std::array<std::string_view, 4> kApprovalsFields = {
    "autoAllowLowRisk", "holdToApproveFrom", "blockFrom", "holdMs"};
constexpr std::array<std::string_view, 4> kPrivacyFields = {
    "detector", "blockSecretPromptsWithoutGateway", "maskToolOutput", "secretHosts"};
constexpr std::array<std::string_view, 12> kDetectorFields = {
    "secrets", "pii",         "emails",         "phones",     "cards",       "ibans",
    "ips",     "nationalIds", "genericEntropy", "minEntropy", "customTerms", "allowlist"};
constexpr std::array<std::string_view, 8> kLocalAiFields = {
    "enabled",     "endpoint",          "model",    "deepScanPrompts", "deepScanDocuments",
    "explainRisk", "waitForPromptScan", "timeoutMs"};

constexpr std::array<std::string_view, 4> kRiskTierNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 3> kHostActionNames = {"allow", "ask", "deny"};
constexpr std::array<std::string_view, 2> kPolicyModeNames = {"enforce", "monitor"};

// The smallest magnitude that rounds to an infinite float: halfway between FLT_MAX and 2^128.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

template <typename Field, std::size_t N>
Field lookup_field(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<Field>(i);
  }
  return Field::ignored;
}

template <typename E, std::size_t N>
VariantLookup<E> lookup_variant(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return {static_cast<E>(i), {}};
  }
  std::string error = "unknown variant `";
  error += text;
  error += "`, expected ";
  if (N == 2) {
    error += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    error += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) error += ", ";
      error += "`" + std::string(names[i]) + "`";
    }
  }
  return {std::nullopt, std::move(error)};
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

NetworkPolicy default_network_policy() {
  return NetworkPolicy{string_list_from_static(defaults::kBlockedHosts),
                       string_list_from_static(defaults::kAllowedHosts), HostAction::allow};
}

ToolPolicy default_tool_policy() {
  return ToolPolicy{{}, string_list_from_static(defaults::kToolAsk), {}};
}

PrivacyPolicy default_privacy_policy() {
  PrivacyPolicy p;
  p.detector = default_detector_config();
  return p;
}

// Reads a Policy over the pull reader. The reader reports syntax; this adds types, ranges,
// duplicates and variants. Positions follow the usual derive-based reader: a wrong scalar is
// reported after it was read, a wrong container at its opening bracket (unread), an unknown
// variant after its name, a duplicate field after its key and the white space that follows.
class PolicyReader {
 public:
  explicit PolicyReader(std::string_view text) : text_(text), r_(text) {}

  PolicyReadResult run() {
    Policy p;
    if (read_policy(p) && r_.finish()) return {std::move(p), {}};
    if (own_error_) return {std::nullopt, std::move(*own_error_)};
    if (r_.error()) return {std::nullopt, r_.error()->text()};
    return {std::nullopt, "EOF while parsing a value at line 1 column 0"};  // not reached
  }

 private:
  // An error at a position ahead of the reader (past white space it has not read yet).
  bool fail_at(std::string message, std::size_t offset) {
    json::ReadError e{std::move(message), 1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = std::min(offset, text_.size()) - line_start;
    own_error_ = e.text();
    return false;
  }

  std::size_t skip_ws(std::size_t i) const {
    while (i < text_.size() && is_ws(text_[i])) ++i;
    return i;
  }

  // Reads a scalar of the wrong type (so the error stands after it) and fails.
  bool fail_type(Kind kind, std::string_view expected) {
    r_.fail_invalid_type(kind, expected);
    return false;
  }

  bool fail_number(const json::Number& n, std::string_view what, std::string_view expected) {
    r_.fail(std::string(what) + json::describe_unexpected(Kind::Number, false, &n, {}) +
            ", expected " + std::string(expected));
    return false;
  }

  bool read_bool(bool& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Bool) return fail_type(*k, "a boolean");
    auto b = r_.read_bool();
    if (!b) return false;
    out = *b;
    return true;
  }

  bool read_u32(std::uint32_t& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Number) return fail_type(*k, "u32");
    auto n = r_.read_number();
    if (!n) return false;
    if (n->type == json::Number::Type::Float) return fail_number(*n, "invalid type: ", "u32");
    if (n->type == json::Number::Type::Negative || n->u > std::numeric_limits<std::uint32_t>::max())
      return fail_number(*n, "invalid value: ", "u32");
    out = static_cast<std::uint32_t>(n->u);
    return true;
  }

  bool read_u64(std::uint64_t& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Number) return fail_type(*k, "u64");
    auto n = r_.read_number();
    if (!n) return false;
    if (n->type == json::Number::Type::Float) return fail_number(*n, "invalid type: ", "u64");
    if (n->type == json::Number::Type::Negative) return fail_number(*n, "invalid value: ", "u64");
    out = n->u;
    return true;
  }

  // Any number, rounded to single precision. One that would round to infinity is refused: both
  // writers would put null there, and the file could then no longer be read.
  bool read_min_entropy(float& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Number) return fail_type(*k, "f32");
    auto n = r_.read_number();
    if (!n) return false;
    switch (n->type) {
      case json::Number::Type::Unsigned:
        out = static_cast<float>(n->u);
        return true;
      case json::Number::Type::Negative:
        out = static_cast<float>(n->i);
        return true;
      case json::Number::Type::Float:
        break;
    }
    if (!(std::fabs(n->d) < kFloatOverflow))
      return fail_number(*n, "invalid value: ", "a finite f32 for `minEntropy`");
    out = static_cast<float>(n->d);
    return true;
  }

  bool read_text(std::string& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::String) return fail_type(*k, "a string");
    auto s = r_.read_string();
    if (!s) return false;
    out = std::move(*s);
    return true;
  }

  bool read_list(StringList& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Array) return fail_type(*k, "a sequence");
    if (!r_.begin_array()) return false;
    out.clear();
    while (r_.next_element()) {
      std::string s;
      if (!read_text(s)) return false;
      out.push_back(std::move(s));
    }
    return !r_.failed();
  }

  // Of a key given twice, the later list counts.
  bool read_secret_hosts(std::map<std::string, StringList>& out) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k != Kind::Object) return fail_type(*k, "a map");
    if (!r_.begin_object()) return false;
    out.clear();
    std::string key;
    while (r_.next_key(key)) {
      StringList list;
      if (!read_list(list)) return false;
      out.insert_or_assign(key, std::move(list));
    }
    return !r_.failed();
  }

  // A name in quotes, or an object {"name": null}.
  template <typename E, std::size_t N>
  bool read_enum(E& out, const std::array<std::string_view, N>& names) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k == Kind::String) {
      auto s = r_.read_string();
      if (!s) return false;
      auto v = lookup_variant<E>(names, *s);
      if (!v.value) {
        r_.fail(std::move(v.error));
        return false;
      }
      out = *v.value;
      return true;
    }
    if (*k != Kind::Object) {
      r_.fail_next("expected value");
      return false;
    }
    if (!r_.begin_object()) return false;
    std::string key;
    if (!r_.next_key(key)) {
      if (!r_.failed()) r_.fail("expected value");  // "{}": stands just past the "}"
      return false;
    }
    auto v = lookup_variant<E>(names, key);
    if (!v.value) {
      r_.fail(std::move(v.error));  // just after the name, before its ":"
      return false;
    }
    auto vk = r_.peek();
    if (!vk) return false;
    if (*vk != Kind::Null) {
      r_.fail_next("expected value");
      return false;
    }
    if (!r_.read_null()) return false;
    const std::size_t close = skip_ws(r_.offset());
    if (close == text_.size()) return fail_at("EOF while parsing an object", close);
    if (text_[close] != '}') return fail_at("expected value", close);
    if (r_.next_key(key) || r_.failed()) return false;  // consumes the "}"
    out = *v.value;
    return true;
  }

  // The object rule shared by the policy and its sections: fields start at the defaults, a field
  // may be set once, ignored keys are skipped whatever they hold; an array gives the fields in
  // declaration order.
  template <typename T, typename Field, std::size_t N, typename ReadField>
  bool read_struct(T& out, T defaults, std::string_view expected,
                   const std::array<std::string_view, N>& names, ReadField read_field) {
    auto k = r_.peek();
    if (!k) return false;
    if (*k == Kind::Object) {
      if (!r_.begin_object()) return false;
      out = std::move(defaults);
      std::bitset<N> seen;
      std::string key;
      while (r_.next_key(key)) {
        const Field f = lookup_field<Field>(names, key);
        if (f == Field::ignored) {
          if (!r_.skip_value()) return false;
          continue;
        }
        const auto index = static_cast<std::size_t>(f);
        // Reported before the ":" is read, past the white space after the key.
        if (seen[index]) return fail_at("duplicate field `" + key + "`", skip_ws(r_.offset()));
        seen[index] = true;
        if (!read_field(out, f)) return false;
      }
      return !r_.failed();
    }
    if (*k == Kind::Array) {
      if (!r_.begin_array()) return false;
      out = std::move(defaults);
      for (std::size_t i = 0; i < N; ++i) {
        if (!r_.next_element()) return !r_.failed();
        if (!read_field(out, static_cast<Field>(i))) return false;
      }
      return r_.end_array();
    }
    return fail_type(*k, expected);
  }

  bool read_network(NetworkPolicy& out) {
    return read_struct<NetworkPolicy, NetworkPolicyField>(
        out, default_network_policy(), "struct NetworkPolicy", kNetworkFields,
        [this](NetworkPolicy& n, NetworkPolicyField f) {
          switch (f) {
            case NetworkPolicyField::blocked:
              return read_list(n.blocked);
            case NetworkPolicyField::allowed:
              return read_list(n.allowed);
            case NetworkPolicyField::unknown:
              return read_enum(n.unknown, kHostActionNames);
            case NetworkPolicyField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_fs(FsPolicy& out) {
    return read_struct<FsPolicy, FsPolicyField>(out, default_fs_policy(), "struct FsPolicy",
                                                kFsFields, [this](FsPolicy& s, FsPolicyField f) {
                                                  switch (f) {
                                                    case FsPolicyField::blockedRead:
                                                      return read_list(s.blockedRead);
                                                    case FsPolicyField::blockedWrite:
                                                      return read_list(s.blockedWrite);
                                                    case FsPolicyField::sensitive:
                                                      return read_list(s.sensitive);
                                                    case FsPolicyField::ignored:
                                                      break;
                                                  }
                                                  return true;
                                                });
  }

  bool read_commands(CommandPolicy& out) {
    return read_struct<CommandPolicy, CommandPolicyField>(
        out, default_command_policy(), "struct CommandPolicy", kCommandFields,
        [this](CommandPolicy& c, CommandPolicyField f) {
          switch (f) {
            case CommandPolicyField::blocked:
              return read_list(c.blocked);
            case CommandPolicyField::ask:
              return read_list(c.ask);
            case CommandPolicyField::allowed:
              return read_list(c.allowed);
            case CommandPolicyField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_tools(ToolPolicy& out) {
    return read_struct<ToolPolicy, ToolPolicyField>(out, default_tool_policy(), "struct ToolPolicy",
                                                    kToolFields,
                                                    [this](ToolPolicy& t, ToolPolicyField f) {
                                                      switch (f) {
                                                        case ToolPolicyField::blocked:
                                                          return read_list(t.blocked);
                                                        case ToolPolicyField::ask:
                                                          return read_list(t.ask);
                                                        case ToolPolicyField::allowedMcp:
                                                          return read_list(t.allowedMcp);
                                                        case ToolPolicyField::ignored:
                                                          break;
                                                      }
                                                      return true;
                                                    });
  }

  bool read_approvals(Approvals& out) {
    return read_struct<Approvals, ApprovalsField>(
        out, Approvals{}, "struct Approvals", kApprovalsFields,
        [this](Approvals& a, ApprovalsField f) {
          switch (f) {
            case ApprovalsField::autoAllowLowRisk:
              return read_bool(a.autoAllowLowRisk);
            case ApprovalsField::holdToApproveFrom:
              return read_enum(a.holdToApproveFrom, kRiskTierNames);
            case ApprovalsField::blockFrom:
              return read_enum(a.blockFrom, kRiskTierNames);
            case ApprovalsField::holdMs:
              return read_u32(a.holdMs);
            case ApprovalsField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_detector(DetectorConfig& out) {
    return read_struct<DetectorConfig, DetectorConfigField>(
        out, default_detector_config(), "struct DetectorConfig", kDetectorFields,
        [this](DetectorConfig& d, DetectorConfigField f) {
          switch (f) {
            case DetectorConfigField::secrets:
              return read_bool(d.secrets);
            case DetectorConfigField::pii:
              return read_bool(d.pii);
            case DetectorConfigField::emails:
              return read_bool(d.emails);
            case DetectorConfigField::phones:
              return read_bool(d.phones);
            case DetectorConfigField::cards:
              return read_bool(d.cards);
            case DetectorConfigField::ibans:
              return read_bool(d.ibans);
            case DetectorConfigField::ips:
              return read_bool(d.ips);
            case DetectorConfigField::nationalIds:
              return read_bool(d.nationalIds);
            case DetectorConfigField::genericEntropy:
              return read_bool(d.genericEntropy);
            case DetectorConfigField::minEntropy:
              return read_min_entropy(d.minEntropy);
            case DetectorConfigField::customTerms:
              return read_list(d.customTerms);
            case DetectorConfigField::allowlist:
              return read_list(d.allowlist);
            case DetectorConfigField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_privacy(PrivacyPolicy& out) {
    return read_struct<PrivacyPolicy, PrivacyPolicyField>(
        out, default_privacy_policy(), "struct PrivacyPolicy", kPrivacyFields,
        [this](PrivacyPolicy& p, PrivacyPolicyField f) {
          switch (f) {
            case PrivacyPolicyField::detector:
              return read_detector(p.detector);
            case PrivacyPolicyField::blockSecretPromptsWithoutGateway:
              return read_bool(p.blockSecretPromptsWithoutGateway);
            case PrivacyPolicyField::maskToolOutput:
              return read_bool(p.maskToolOutput);
            case PrivacyPolicyField::secretHosts:
              return read_secret_hosts(p.secretHosts);
            case PrivacyPolicyField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_local_ai(LocalAiConfig& out) {
    return read_struct<LocalAiConfig, LocalAiConfigField>(
        out, default_local_ai_config(), "struct LocalAiConfig", kLocalAiFields,
        [this](LocalAiConfig& c, LocalAiConfigField f) {
          switch (f) {
            case LocalAiConfigField::enabled:
              return read_bool(c.enabled);
            case LocalAiConfigField::endpoint:
              return read_text(c.endpoint);
            case LocalAiConfigField::model:
              return read_text(c.model);
            case LocalAiConfigField::deepScanPrompts:
              return read_bool(c.deepScanPrompts);
            case LocalAiConfigField::deepScanDocuments:
              return read_bool(c.deepScanDocuments);
            case LocalAiConfigField::explainRisk:
              return read_bool(c.explainRisk);
            case LocalAiConfigField::waitForPromptScan:
              return read_bool(c.waitForPromptScan);
            case LocalAiConfigField::timeoutMs:
              return read_u64(c.timeoutMs);
            case LocalAiConfigField::ignored:
              break;
          }
          return true;
        });
  }

  bool read_policy(Policy& out) {
    return read_struct<Policy, PolicyField>(out, default_policy(), "struct Policy", kPolicyFields,
                                            [this](Policy& p, PolicyField f) {
                                              switch (f) {
                                                case PolicyField::version:
                                                  return read_u32(p.version);
                                                case PolicyField::mode:
                                                  return read_enum(p.mode, kPolicyModeNames);
                                                case PolicyField::network:
                                                  return read_network(p.network);
                                                case PolicyField::filesystem:
                                                  return read_fs(p.filesystem);
                                                case PolicyField::commands:
                                                  return read_commands(p.commands);
                                                case PolicyField::tools:
                                                  return read_tools(p.tools);
                                                case PolicyField::approvals:
                                                  return read_approvals(p.approvals);
                                                case PolicyField::privacy:
                                                  return read_privacy(p.privacy);
                                                case PolicyField::localAi:
                                                  return read_local_ai(p.localAi);
                                                case PolicyField::ignored:
                                                  break;
                                              }
                                              return true;
                                            });
  }

  std::string_view text_;
  json::Reader r_;
  std::optional<std::string> own_error_;
};

// ---- form A: JSON values, keys in declaration order

boost::json::array list_value(const StringList& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// The double equal to the float, so the value keeps exactly what was read.
boost::json::value float_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

boost::json::value policy_to_value(const Policy& p) {
  boost::json::object network;
  network["blocked"] = list_value(p.network.blocked);
  network["allowed"] = list_value(p.network.allowed);
  network["unknown"] = to_string(p.network.unknown);

  boost::json::object fs;
  fs["blockedRead"] = list_value(p.filesystem.blockedRead);
  fs["blockedWrite"] = list_value(p.filesystem.blockedWrite);
  fs["sensitive"] = list_value(p.filesystem.sensitive);

  boost::json::object commands;
  commands["blocked"] = list_value(p.commands.blocked);
  commands["ask"] = list_value(p.commands.ask);
  commands["allowed"] = list_value(p.commands.allowed);

  boost::json::object tools;
  tools["blocked"] = list_value(p.tools.blocked);
  tools["ask"] = list_value(p.tools.ask);
  tools["allowedMcp"] = list_value(p.tools.allowedMcp);

  boost::json::object approvals;
  approvals["autoAllowLowRisk"] = p.approvals.autoAllowLowRisk;
  approvals["holdToApproveFrom"] = to_string(p.approvals.holdToApproveFrom);
  approvals["blockFrom"] = to_string(p.approvals.blockFrom);
  approvals["holdMs"] = static_cast<std::uint64_t>(p.approvals.holdMs);

  boost::json::object hosts;
  for (const auto& [key, list] : p.privacy.secretHosts) hosts[key] = list_value(list);
  boost::json::object privacy;
  privacy["detector"] = detector_config_to_value(p.privacy.detector);
  privacy["blockSecretPromptsWithoutGateway"] = p.privacy.blockSecretPromptsWithoutGateway;
  privacy["maskToolOutput"] = p.privacy.maskToolOutput;
  privacy["secretHosts"] = std::move(hosts);

  boost::json::object local;
  local["enabled"] = p.localAi.enabled;
  local["endpoint"] = p.localAi.endpoint;
  local["model"] = p.localAi.model;
  local["deepScanPrompts"] = p.localAi.deepScanPrompts;
  local["deepScanDocuments"] = p.localAi.deepScanDocuments;
  local["explainRisk"] = p.localAi.explainRisk;
  local["waitForPromptScan"] = p.localAi.waitForPromptScan;
  local["timeoutMs"] = p.localAi.timeoutMs;

  boost::json::object o;
  o["version"] = static_cast<std::uint64_t>(p.version);
  o["mode"] = to_string(p.mode);
  o["network"] = std::move(network);
  o["filesystem"] = std::move(fs);
  o["commands"] = std::move(commands);
  o["tools"] = std::move(tools);
  o["approvals"] = std::move(approvals);
  o["privacy"] = std::move(privacy);
  o["localAi"] = std::move(local);
  return o;
}

// ---- form B: pretty entries

void newline_indent(PrettyWriter& w, std::size_t level) {
  w.out += '\n';
  w.out.append(2 * level, ' ');
}

void pretty_key_bool(PrettyWriter& w, std::string_view key, bool b) {
  pretty_key(w, key);
  pretty_bool(w, b);
}

void pretty_key_list(PrettyWriter& w, std::string_view key, const StringList& list) {
  pretty_key(w, key);
  pretty_string_list(w, list);
}

void pretty_detector(PrettyWriter& w, const DetectorConfig& d) {
  pretty_begin_object(w);
  pretty_key_bool(w, "secrets", d.secrets);
  pretty_key_bool(w, "pii", d.pii);
  pretty_key_bool(w, "emails", d.emails);
  pretty_key_bool(w, "phones", d.phones);
  pretty_key_bool(w, "cards", d.cards);
  pretty_key_bool(w, "ibans", d.ibans);
  pretty_key_bool(w, "ips", d.ips);
  pretty_key_bool(w, "nationalIds", d.nationalIds);
  pretty_key_bool(w, "genericEntropy", d.genericEntropy);
  pretty_key(w, "minEntropy");
  if (std::isfinite(d.minEntropy)) {
    json::write_float(w.out, d.minEntropy);
  } else {
    w.out += "null";
  }
  pretty_key_list(w, "customTerms", d.customTerms);
  pretty_key_list(w, "allowlist", d.allowlist);
  pretty_end_object(w);
}

}  // namespace

PolicyReadResult deserialize_policy(std::string_view text) { return PolicyReader(text).run(); }

PolicyField policy_field(std::string_view key) {
  return lookup_field<PolicyField>(kPolicyFields, key);
}
NetworkPolicyField network_policy_field(std::string_view key) {
  return lookup_field<NetworkPolicyField>(kNetworkFields, key);
}
FsPolicyField fs_policy_field(std::string_view key) {
  return lookup_field<FsPolicyField>(kFsFields, key);
}
CommandPolicyField command_policy_field(std::string_view key) {
  return lookup_field<CommandPolicyField>(kCommandFields, key);
}
ToolPolicyField tool_policy_field(std::string_view key) {
  return lookup_field<ToolPolicyField>(kToolFields, key);
}
ApprovalsField approvals_field(std::string_view key) {
  return lookup_field<ApprovalsField>(kApprovalsFields, key);
}
PrivacyPolicyField privacy_policy_field(std::string_view key) {
  return lookup_field<PrivacyPolicyField>(kPrivacyFields, key);
}
DetectorConfigField detector_config_field(std::string_view key) {
  return lookup_field<DetectorConfigField>(kDetectorFields, key);
}
LocalAiConfigField local_ai_config_field(std::string_view key) {
  return lookup_field<LocalAiConfigField>(kLocalAiFields, key);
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
  boost::json::object o;
  o["secrets"] = c.secrets;
  o["pii"] = c.pii;
  o["emails"] = c.emails;
  o["phones"] = c.phones;
  o["cards"] = c.cards;
  o["ibans"] = c.ibans;
  o["ips"] = c.ips;
  o["nationalIds"] = c.nationalIds;
  o["genericEntropy"] = c.genericEntropy;
  o["minEntropy"] = float_value(c.minEntropy);
  o["customTerms"] = list_value(c.customTerms);
  o["allowlist"] = list_value(c.allowlist);
  return o;
}

void pretty_begin_object(PrettyWriter& w) {
  w.out += '{';
  ++w.level;
  w.has_entry = false;
}

void pretty_end_object(PrettyWriter& w) {
  --w.level;
  if (w.has_entry) newline_indent(w, w.level);
  w.out += '}';
  w.has_entry = true;  // the enclosing object holds the entry just closed
}

void pretty_key(PrettyWriter& w, std::string_view key) {
  if (w.has_entry) w.out += ',';
  newline_indent(w, w.level);
  json::write_string(w.out, key);
  w.out += ": ";
  w.has_entry = true;
}

void pretty_string(PrettyWriter& w, std::string_view s) { json::write_string(w.out, s); }

void pretty_bool(PrettyWriter& w, bool b) { w.out += b ? "true" : "false"; }

void pretty_unsigned(PrettyWriter& w, std::uint64_t n) { w.out += std::to_string(n); }

void pretty_string_list(PrettyWriter& w, const StringList& list) {
  if (list.empty()) {
    w.out += "[]";
    return;
  }
  w.out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.out += ',';
    newline_indent(w, w.level + 1);
    json::write_string(w.out, list[i]);
  }
  newline_indent(w, w.level);
  w.out += ']';
}

void write_approvals_pretty(PrettyWriter& w, const Approvals& a) {
  pretty_key(w, "approvals");
  pretty_begin_object(w);
  pretty_key_bool(w, "autoAllowLowRisk", a.autoAllowLowRisk);
  pretty_key(w, "holdToApproveFrom");
  pretty_string(w, to_string(a.holdToApproveFrom));
  pretty_key(w, "blockFrom");
  pretty_string(w, to_string(a.blockFrom));
  pretty_key(w, "holdMs");
  pretty_unsigned(w, a.holdMs);
  pretty_end_object(w);
}

void write_privacy_pretty(PrettyWriter& w, const PrivacyPolicy& p) {
  pretty_key(w, "privacy");
  pretty_begin_object(w);
  pretty_key(w, "detector");
  pretty_detector(w, p.detector);
  pretty_key_bool(w, "blockSecretPromptsWithoutGateway", p.blockSecretPromptsWithoutGateway);
  pretty_key_bool(w, "maskToolOutput", p.maskToolOutput);
  pretty_key(w, "secretHosts");
  pretty_begin_object(w);
  for (const auto& [key, list] : p.secretHosts) pretty_key_list(w, key, list);
  pretty_end_object(w);
  pretty_end_object(w);
}

void write_local_ai_pretty(PrettyWriter& w, const LocalAiConfig& c) {
  pretty_key(w, "localAi");
  pretty_begin_object(w);
  pretty_key_bool(w, "enabled", c.enabled);
  pretty_key(w, "endpoint");
  pretty_string(w, c.endpoint);
  pretty_key(w, "model");
  pretty_string(w, c.model);
  pretty_key_bool(w, "deepScanPrompts", c.deepScanPrompts);
  pretty_key_bool(w, "deepScanDocuments", c.deepScanDocuments);
  pretty_key_bool(w, "explainRisk", c.explainRisk);
  pretty_key_bool(w, "waitForPromptScan", c.waitForPromptScan);
  pretty_key(w, "timeoutMs");
  pretty_unsigned(w, c.timeoutMs);
  pretty_end_object(w);
}

std::string policy_digest(const Policy& p) {
  std::string text;
  audit::write_canonical_json(policy_to_value(p), text);
  return audit::sha256_hex(text);
}

StringList string_list_union(const StringList& first, const StringList& second) {
  StringList out = first;
  std::unordered_set<std::string_view> held(first.begin(), first.end());
  for (const auto& s : second) {
    if (held.insert(s).second) out.push_back(s);
  }
  return out;
}

StringList string_list_intersection(const StringList& first, const StringList& second) {
  const std::unordered_set<std::string_view> wanted(second.begin(), second.end());
  StringList out;
  for (const auto& s : first) {
    if (wanted.contains(s)) out.push_back(s);
  }
  return out;
}

}  // namespace mirq
