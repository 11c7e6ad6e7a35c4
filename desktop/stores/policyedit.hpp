// The checks of a policy sent whole by the pages (policy_set): reading it with the rules of
// policy.json, cleaning its lists, holding its numbers to their ranges. Pure functions over
// values; nothing here saves, locks or emits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/policy.hpp"

namespace mirq::stores::policyedit {

inline constexpr std::size_t kMaxTermChars = 500;
inline constexpr std::size_t kMaxTerms = 2000;

// Trims every entry, drops empty ones and repeats (first one kept), then refuses an entry longer
// than 500 characters or more than 2000 entries. The list is changed only on success.
std::optional<std::string> validate_term_list(std::string_view label, mirq::StringList& list);
// True when some entry has fewer than 2 characters.
bool has_too_short_term(const mirq::StringList& list);

struct PolicyRead {
  std::optional<mirq::Policy> policy;
  std::string error;  // when policy is empty
};

// Reads the value by the section readers of policy.json (every member optional, a section may be
// an array in declaration order); the error is the reader's message, without a position.
PolicyRead read_policy_value(const boost::json::value& v);

// The checks in their order, in place: the 13 lists, custom terms, entropy threshold, hold time,
// the local model's endpoint and model (trimmed), its timeout. The first failure's text.
std::optional<std::string> check_policy(mirq::Policy& p);

// policy_set's argument `policy` as the policy to save, or the first failure's text.
PolicyRead policy_from_arg(const boost::json::value& v);

struct LocalAiArg {
  std::optional<mirq::LocalAiConfig> config;  // none: absent or null
  std::optional<std::string> error;           // the reader's message
};
// A LocalAiConfig read by the policy rules.
LocalAiArg read_local_ai_config(const boost::json::value& v);
// The optional command argument `config`.
LocalAiArg localai_config_arg(const boost::json::object& args);

}  // namespace mirq::stores::policyedit
