// Unicode properties and case mapping (ICU).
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

}  // namespace mirq::unicode
