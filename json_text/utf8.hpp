// UTF-8 helpers over raw bytes. Text may be invalid UTF-8; nothing here reads outside the view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirq::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// True at 0, at the end, and at every byte that is not a continuation byte (10xxxxxx).
bool is_boundary(std::string_view s, std::size_t pos);
// The nearest boundary at or before / at or after `pos` (clamped to the text).
std::size_t floor_boundary(std::string_view s, std::size_t pos);
std::size_t ceil_boundary(std::string_view s, std::size_t pos);

// Decodes one scalar value at `pos` and advances `pos` past it. An ill-formed sequence yields
// U+FFFD and advances past its maximal subpart (at least one byte), as lossy decoding does.
char32_t decode(std::string_view s, std::size_t& pos);
// Decodes the scalar value that ends just before `pos`, moving `pos` back to its first byte.
char32_t decode_before(std::string_view s, std::size_t& pos);

void encode(std::string& out, char32_t cp);

bool is_valid(std::string_view s);
// Number of scalar values; each ill-formed subpart counts as one (U+FFFD).
std::size_t scalar_count(std::string_view s);
// Every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

// Byte offset reached after `n` scalar values from the start (the end when the text is shorter).
std::size_t advance_chars(std::string_view s, std::size_t n);

}  // namespace mirq::utf8
