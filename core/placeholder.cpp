/*
 * Recognises and finds placeholders of the form "{{KIND_N}}". parse_placeholder_key splits a bare
 * or braced key at its last underscore, checks the kind with is_placeholder_kind and reads N as a
 * decimal from 1 to UINT32_MAX. find_placeholders scans for each "{{", looks for "}}" within a
 * bounded byte window, trims blanks and keeps only candidates that parse. format_placeholder wraps
 * a key in braces, and mask::placeholder_spans forwards to the scan.
 */
#include "core/placeholder.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace mirq::placeholder {
namespace {}  // namespace

bool is_placeholder_kind(std::string_view text) {
  // Empty text is refused first, so front() and back() are safe to call; "API_KEY" passes, while
  // "API_" and "1API" fail.
  if (text.empty() || !ascii::is_upper(text.front()) || text.back() == '_') return false;
  for (char c : text) {
    if (!ascii::is_upper(c) && !ascii::is_digit(c) && c != '_') return false;
  }
  return true;
}

std::optional<ParsedKey> parse_placeholder_key(std::string_view text) {
  std::string_view key = text;
  if (text.size() >= 4 && text.starts_with("{{") && text.ends_with("}}")) {
    key = text.substr(2, text.size() - 4);
  }
  if (key.size() > kMaxKeyBytes) return std::nullopt;
  // The last underscore is the split, so a kind may hold underscores of its own: "API_KEY_12"
  // gives kind "API_KEY" and number 12.
  const std::size_t split = key.rfind('_');
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view kind = key.substr(0, split);
  const std::string_view digits = key.substr(split + 1);
  if (!is_placeholder_kind(kind)) return std::nullopt;
  // A leading zero is refused, so "EMAIL_0" and "EMAIL_01" both fail and each number has only one
  // spelling.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (!ascii::is_digit(c)) return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // At most 43 digits fit the key, so stop before the 64-bit value could wrap.
    if (number > UINT32_MAX) return std::nullopt;
  }
  return ParsedKey{std::string(kind), static_cast<std::uint32_t>(number)};
}

std::vector<PlaceholderSpan> find_placeholders(std::string_view text) {
  std::vector<PlaceholderSpan> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find("{{", pos);
    if (start == std::string_view::npos) break;
    const std::size_t inner = start + 2;
    // The braces are ASCII, so the byte window needs no character boundary: stepping back to one
    // would cross any run of stray continuation bytes and lose the closing braces.
    const std::size_t window_end =
        std::max(inner, std::min(start + kMaxPlaceholderBytes, text.size()));
    const std::size_t close = text.substr(inner, window_end - inner).find("}}");
    // Moving on by one byte rather than past the braces lets "{{{EMAIL_1}}" fail at offset 0 and
    // then match at offset 1.
    pos = start + 1;
    if (close == std::string_view::npos) continue;
    const std::string_view candidate = ascii::trim_spaces(text.substr(inner, close));
    if (parse_placeholder_key(candidate)) {
      const std::size_t end = inner + close + 2;
      spans.push_back(PlaceholderSpan{start, end, std::string(candidate)});
      // Resuming after the closing "}}" keeps the spans from overlapping.
      pos = end;
    }
  }
  return spans;
}

std::string format_placeholder(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  out += "{{";
  out += key;
  out += "}}";
  return out;
}

}  // namespace mirq::placeholder

namespace mirq::mask {

std::vector<placeholder::PlaceholderSpan> placeholder_spans(std::string_view text) {
  if (text.find("{{") == std::string_view::npos) return {};
  return placeholder::find_placeholders(text);
}

}  // namespace mirq::mask
