// Unicode properties and case mapping (ICU), and ASCII case helpers.
#pragma once

#include <string>
#include <string_view>

namespace mirq::unicode {

bool is_white_space(char32_t c);   // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
// A word character for word boundaries: Alphabetic, a mark, Nd, Pc, or Join_Control.
bool is_word_char(char32_t c);

// Full Unicode case mapping, locale independent. Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// The text without White_Space characters at its start / at both ends.
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// Only A-Z / a-z change.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool ascii_iequals(std::string_view a, std::string_view b);
// Offset of the first ASCII case-insensitive occurrence of `needle` at or after `from`, or npos.
std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);
bool ascii_icontains(std::string_view hay, std::string_view needle);

}  // namespace mirq::unicode
