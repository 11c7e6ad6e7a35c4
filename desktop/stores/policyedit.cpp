/*
 * Checks and normalises a policy edited outside the engine before it is accepted. Values arrive as
 * boost::json, are written out in compact form and parsed by the policy deserializer, so edits
 * follow the same rules as a policy file. The reader's line and column suffix is removed because
 * it points into that regenerated text. check_policy then trims and deduplicates each term list in
 * place, enforces the length, count and numeric limits, and returns the first message. Local AI
 * settings are read the same way, wrapped as a policy's localAi section.
 */
#include "desktop/stores/policyedit.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/ascii.hpp"
#include "json_text/json_write.hpp"
#include "core/localai.hpp"
#include "core/policy_json.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::stores::policyedit {
namespace {

using mirq::Policy;
using mirq::StringList;

// Pairs a list's name, used in messages, with an accessor that returns that list inside a Policy,
// so check_policy can loop over every list.
struct TermList {
  std::string_view label;
  StringList& (*list)(Policy& p);
};

// clang-format off
constexpr TermList kTermLists[] = {
    {"network.blocked", [](Policy& p) -> StringList& { return p.network.blocked; }},
    {"network.allowed", [](Policy& p) -> StringList& { return p.network.allowed; }},
    {"filesystem.blockedRead", [](Policy& p) -> StringList& { return p.filesystem.blockedRead; }},
    {"filesystem.blockedWrite", [](Policy& p) -> StringList& { return p.filesystem.blockedWrite; }},
    {"filesystem.sensitive", [](Policy& p) -> StringList& { return p.filesystem.sensitive; }},
    {"commands.blocked", [](Policy& p) -> StringList& { return p.commands.blocked; }},
    {"commands.ask", [](Policy& p) -> StringList& { return p.commands.ask; }},
    {"commands.allowed", [](Policy& p) -> StringList& { return p.commands.allowed; }},
    {"tools.blocked", [](Policy& p) -> StringList& { return p.tools.blocked; }},
    {"tools.ask", [](Policy& p) -> StringList& { return p.tools.ask; }},
    {"tools.allowedMcp", [](Policy& p) -> StringList& { return p.tools.allowedMcp; }},
    {"privacy.detector.customTerms",
     [](Policy& p) -> StringList& { return p.privacy.detector.customTerms; }},
    {"privacy.detector.allowlist",
     [](Policy& p) -> StringList& { return p.privacy.detector.allowlist; }},
};
// clang-format on

constexpr std::uint32_t kMaxHoldMs = 30000;
// 500 ms and 120000 ms, which match the 0.5 and 120 seconds in the message.
constexpr std::uint64_t kMinTimeoutMs = 500;
constexpr std::uint64_t kMaxTimeoutMs = 120000;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!mirq::ascii::is_digit(c)) return false;
  }
  return true;
}

// The reader's text without " at line L column C": the value was written out anew for reading,
// so positions in that text would mean nothing to the pages.
std::string without_position(std::string text) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = text.rfind(kLine);
  if (at == std::string::npos) return text;
  const std::string_view tail = std::string_view(text).substr(at + kLine.size());
  const std::size_t col = tail.find(kColumn);
  if (col == std::string_view::npos || !all_digits(tail.substr(0, col)) ||
      !all_digits(tail.substr(col + kColumn.size()))) {
    return text;
  }
  text.resize(at);
  return text;
}

void trim_in_place(std::string& s) {
  const std::string_view t = mirq::unicode::trim_white_space(s);
  // The string is reassigned only when trimming removed something.
  if (t.size() != s.size()) s = std::string(t);
}

}  // namespace

// Entries are trimmed, and empty ones and repeats are dropped before the limits apply, so [" a",
// "a", ""] becomes ["a"]. The list changes only on success; an entry that is too long returns at
// once and leaves the list as given.
std::optional<std::string> validate_term_list(std::string_view label, StringList& list) {
  StringList kept;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : list) {
    std::string term(mirq::unicode::trim_white_space(entry));
    if (term.empty() || seen.contains(term)) continue;
    if (mirq::utf8::scalar_count(term) > kMaxTermChars) {
      return "An entry in " + std::string(label) + " is longer than " +
             std::to_string(kMaxTermChars) + " characters.";
    }
    seen.insert(term);
    kept.push_back(std::move(term));
  }
  // The count limit applies after duplicates have been removed.
  if (kept.size() > kMaxTerms) {
    return std::string(label) + " has more than " + std::to_string(kMaxTerms) + " entries.";
  }
  list = std::move(kept);
  return std::nullopt;
}

bool has_too_short_term(const StringList& list) {
  for (const std::string& entry : list) {
    // Length is counted in Unicode scalar values, so a single multi-byte character is still too
    // short.
    if (mirq::utf8::scalar_count(entry) < 2) return true;
  }
  return false;
}

PolicyRead read_policy_value(const boost::json::value& v) {
  mirq::PolicyReadResult read = mirq::deserialize_policy(mirq::json::to_compact(v));
  if (!read.policy) return {std::nullopt, without_position(std::move(read.error))};
  return {std::move(read.policy), {}};
}

std::optional<std::string> check_policy(Policy& p) {
  for (const TermList& t : kTermLists) {
    if (auto error = validate_term_list(t.label, t.list(p))) return error;
  }
  // Runs after the loop, so it sees the trimmed and deduplicated custom terms.
  if (has_too_short_term(p.privacy.detector.customTerms)) {
    return "Custom terms need at least 2 characters.";
  }
  const float entropy = p.privacy.detector.minEntropy;
  // isfinite rejects NaN first, because NaN would pass both range comparisons.
  if (!std::isfinite(entropy) || entropy < 0.0f || entropy > 8.0f) {
    return "The entropy threshold must be between 0 and 8.";
  }
  if (p.approvals.holdMs > kMaxHoldMs) {
    return "Hold-to-approve can be at most " + std::to_string(kMaxHoldMs / 1000) + " seconds.";
  }
  // The trimming changes the caller's policy in place, so the trimmed endpoint and model remain
  // even if a later check fails.
  trim_in_place(p.localAi.endpoint);
  trim_in_place(p.localAi.model);
  if (auto error = mirq::localai::validate_config(p.localAi)) return error;
  if (p.localAi.timeoutMs < kMinTimeoutMs || p.localAi.timeoutMs > kMaxTimeoutMs) {
    return "The local AI timeout must be between 0.5 and 120 seconds.";
  }
  return std::nullopt;
}

// A parse error and a check error come back the same way: no policy, and the message set.
PolicyRead policy_from_arg(const boost::json::value& v) {
  PolicyRead read = read_policy_value(v);
  if (!read.policy) return read;
  if (auto error = check_policy(*read.policy)) return {std::nullopt, std::move(*error)};
  return read;
}

LocalAiArg read_local_ai_config(const boost::json::value& v) {
  // Read as the `localAi` section of a policy, so both follow the same table and messages.
  boost::json::object wrapper;
  // Wrapping the value as {"localAi": v} gives it the same rules and messages as a full policy;
  // only the localAi part of the result is kept.
  wrapper.emplace("localAi", v);
  PolicyRead read = read_policy_value(wrapper);
  if (!read.policy) return {std::nullopt, std::move(read.error)};
  return {std::move(read.policy->localAi), std::nullopt};
}

LocalAiArg localai_config_arg(const boost::json::object& args) {
  const boost::json::value* v = args.if_contains("config");
  // A missing or null config key gives an empty LocalAiArg, not an error.
  if (v == nullptr || v->is_null()) return {};
  return read_local_ai_config(*v);
}

}  // namespace mirq::stores::policyedit
