// Placeholder keys: the one text form of "{{KIND_N}}" for the whole system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::placeholder {

inline constexpr std::size_t kMaxKeyBytes = 44;
inline constexpr std::size_t kMaxPlaceholderBytes = 50;

struct ParsedKey {
  std::string kind;
  std::uint32_t number = 0;
  bool operator==(const ParsedKey&) const = default;
};

// One placeholder in a text: byte offsets of the first "{" and just after the last "}", and the
// key between the braces without its blanks.
struct PlaceholderSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string key;
  bool operator==(const PlaceholderSpan&) const = default;
};

// Upper-case ASCII letter first, then A-Z, 0-9 or "_", not ending in "_".
bool is_placeholder_kind(std::string_view text);

// A bare key or a key wrapped in "{{" "}}" without blanks; the split falls at the last "_".
std::optional<ParsedKey> parse_placeholder_key(std::string_view text);

// Every placeholder in the text, left to right, never overlapping. Blanks (U+0020 only) may stand
// inside the braces as long as the whole placeholder spans at most 50 bytes.
std::vector<PlaceholderSpan> find_placeholders(std::string_view text);

// "{{" + key + "}}"; the key is not tested.
std::string format_placeholder(std::string_view key);

}  // namespace mirq::placeholder

namespace mirq {
using placeholder::PlaceholderSpan;
}

namespace mirq::mask {

// The same as placeholder::find_placeholders, with a quick exit for texts without "{{".
std::vector<placeholder::PlaceholderSpan> placeholder_spans(std::string_view text);

}  // namespace mirq::mask
