// Plain facts about one stored value for the vault view: length, card brand, check digits, mail
// provider, token expiry, password strength and the like. Computed from the entry alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"

namespace mirq::insights {

// One fact line.
struct Insight {
  std::string label;
  std::string text;
  bool operator==(const Insight&) const = default;
};

// A published token prefix and what it identifies.
struct TokenPrefix {
  std::string_view prefix;
  std::string_view vendor;
  std::string_view key_type;
};
// 36 rows; a prefix that begins another one comes after it.
extern const std::span<const TokenPrefix> TOKEN_PREFIXES;

// The facts for `entry` (only its value and kind are read); always begins with the length line.
std::vector<Insight> value_insights(const vault::Entry& entry, std::uint64_t now);
// Appends the algorithm and expiry lines of a JWT.
void jwt_insights(std::string_view value, std::uint64_t now, std::vector<Insight>& out);
// "under a minute", "{} min", "{} h" or "{} days".
std::string format_duration(std::uint64_t seconds);
// The last four ASCII digits of the text in their order (fewer when it has fewer).
std::string last_four_digits(std::string_view text);
// The text after the last "." when there is one and it is at most 4 bytes long.
std::optional<std::string> top_level_domain(std::string_view domain);

}  // namespace mirq::insights
