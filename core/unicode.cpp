/*
 * Answers Unicode property questions and maps case through ICU, which works on UTF-16. Case
 * mapping decodes UTF-8 into UTF-16 and calls an ICU string function with the root locale. It then
 * re-encodes the result to UTF-8. Pure-ASCII text skips ICU entirely. Property tests reject values
 * above U+10FFFF before asking ICU, and trimming walks code points forward from the start and
 * backward from the end.
 */
#include "core/unicode.hpp"

#include "core/ascii.hpp"
#include "json_text/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace mirq::unicode {
namespace {

inline UChar32 as_icu(char32_t c) { return static_cast<UChar32>(c); }

// Values past U+10FFFF are treated as having no property at all.
bool in_range(char32_t c) { return c <= 0x10FFFF; }

// UTF-8 (decoded lossily) to UTF-16 for ICU.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = utf8::decode(s, pos);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // Supplementary code points become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
      // 0xD83D then 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate is merged only when a low one follows, and the extra increment consumes
    // both units.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    utf8::encode(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
  const std::u16string src = to_utf16(s);
  // Mapping can lengthen text (sharp s uppercases to SS), so the buffer has slack. On overflow ICU
  // reports the needed length, and the second attempt uses exactly that.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    // The root locale: no language-specific rules such as Turkish dotless i.
    const int32_t n =
        fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // Other ICU failures, or a second overflow, fall through to the lossy copy.
    if (U_FAILURE(err)) break;
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
  }
  return utf8::lossy(s);  // ICU failed (out of memory): leave the text as it was
}

}  // namespace

bool is_white_space(char32_t c) {
  return in_range(c) && u_hasBinaryProperty(as_icu(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  return in_range(c) && u_hasBinaryProperty(as_icu(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (!in_range(c)) return false;
  const int8_t t = u_charType(as_icu(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (!in_range(c)) return false;
  const UChar32 u = as_icu(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL))
    return true;
  const int8_t t = u_charType(u);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK ||
         t == U_DECIMAL_DIGIT_NUMBER || t == U_CONNECTOR_PUNCTUATION;
}

std::string to_lower(std::string_view s) {
  // ASCII needs no Unicode tables, so it skips the UTF-16 round trip.
  if (ascii::is_ascii(s)) return ascii::lower(s);
  return map_case(s, u_strToLower);
}

std::string to_upper(std::string_view s) {
  if (ascii::is_ascii(s)) return ascii::upper(s);
  return map_case(s, u_strToUpper);
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    // The decode call advances `next` past one code point, and `start` only moves past white
    // space.
    if (!is_white_space(utf8::decode(s, next))) break;
    start = next;
  }
  return s.substr(start);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_start_white_space(s);
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t prev = end;
    // This steps `prev` back over one code point, so `end` moves left only past trailing white
    // space.
    if (!is_white_space(utf8::decode_before(s, prev))) break;
    end = prev;
  }
  return s.substr(0, end);
}

}  // namespace mirq::unicode
