// ASCII character classes, case helpers, trimming and unsigned decimals: bytes outside the ASCII
// letters, digits and white space are never changed or matched, so these are safe on UTF-8 and
// on invalid input alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::ascii {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return is_lower(c) ? static_cast<char>(c - 32) : c; }

// Whether every byte is below 0x80.
bool is_ascii(std::string_view s);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Offset of the first case-insensitive occurrence of `needle` at or after `from`, or npos.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);
bool icontains(std::string_view hay, std::string_view needle);
// The text without U+0020 spaces at both ends (other blanks stay).
std::string_view trim_spaces(std::string_view s);
// The text without ASCII white space (is_space) at both ends.
std::string_view trim(std::string_view s);

// The value of an unsigned decimal: digits only, at least one (leading zeros allowed); none for
// anything else, a sign included, and for a value past 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

}  // namespace mirq::ascii
