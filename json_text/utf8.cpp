/*
 * Implements the UTF-8 helpers without reading outside the view. decode_at is the single decoder:
 * it returns either a scalar or the internal mark kIllFormed, together with the number of bytes
 * taken. Every other function steps by that length, so all of them agree on where a maximal
 * subpart ends. is_valid, scalar_count and lossy skip ASCII runs with ascii_run. public_value
 * turns the mark into U+FFFD at the public edge, while is_valid and lossy test the mark itself.
 */
#include "json_text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace mirq::utf8 {
namespace {

// The cast makes comparisons against 0x80 and above hold where char is signed.
inline unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// decode_at's mark for an ill-formed subpart, told apart from a well-formed U+FFFD.
constexpr char32_t kIllFormed = 0x110000;
// The mark is one above the largest scalar, so no well-formed sequence can decode to it.
inline char32_t public_value(char32_t cp) { return cp == kIllFormed ? kReplacement : cp; }

// Length of the run of ASCII bytes starting at `pos`.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  // Written as a subtraction because pos <= size always holds here. The mask finds a high bit in
  // any of the eight bytes, and the byte loop then stops at the exact byte.
  while (s.size() - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < s.size() && byte_at(s, pos) < 0x80) ++pos;
  return pos - start;
}

// Decodes at `pos` (pos < size). Sets `len` to the bytes taken: the whole sequence when it is
// well formed, else its maximal subpart (at least 1). Returns the scalar or kIllFormed.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const unsigned char b0 = byte_at(s, pos);
  len = 1;
  // len starts at 1, so a bad lead byte consumes exactly itself.
  if (b0 < 0x80) return b0;
  int need;
  char32_t cp;
  // Only the second byte is narrowed: E0 and F0 raise lo to reject overlong forms, and ED and F4
  // lower hi.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Covers 80..C1 (stray continuation bytes and the always-overlong C0 and C1) and F5..FF.
    return kIllFormed;
  }
  for (int i = 1; i <= need; ++i) {
    // len keeps the bytes accepted so far. For example, a trailing "E2 82" gives len 2, which is
    // one R.
    if (pos + i >= s.size()) return kIllFormed;
    const unsigned char b = byte_at(s, pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The out-of-range byte is not consumed. In "C3 C3 A9" the first C3 alone is one R, and then
    // "C3 A9" decodes to U+E9.
    if (b < l || b > h) return kIllFormed;
    // For E2 82 AC: cp = 2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    len = i + 1;
  }
  return cp;
}

}  // namespace

bool is_boundary(std::string_view s, std::size_t pos) {
  // The end counts as a boundary before the out-of-range check is made.
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_continuation(byte_at(s, pos));
}

std::size_t floor_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_continuation(byte_at(s, pos))) --pos;
  return pos;
}

std::size_t ceil_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos < s.size() && is_continuation(byte_at(s, pos))) ++pos;
  return pos;
}

char32_t decode(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return kReplacement;
  std::size_t len;
  const char32_t cp = decode_at(s, pos, len);
  pos += len;
  return public_value(cp);
}

char32_t decode_before(std::string_view s, std::size_t& pos) {
  if (pos > s.size()) pos = s.size();
  if (pos == 0) return kReplacement;
  // Decoding inside head keeps decode_at from taking bytes at or after pos.
  const std::string_view head = s.substr(0, pos);
  // A sequence is at most 4 bytes: look for its lead byte among the last four.
  std::size_t start = pos;
  for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
    if (!is_continuation(byte_at(head, pos - back))) {
      start = pos - back;
      break;
    }
  }
  if (start != pos) {
    std::size_t len;
    const char32_t cp = decode_at(head, start, len);
    // A lead is accepted only when its subpart ends exactly at pos. For "C3 A9 A9" with pos 3, the
    // lead at 0 ends at 2, so the last byte becomes one R and pos becomes 2.
    if (start + len == pos) {
      pos = start;
      return public_value(cp);
    }
  }
  // The last byte is a stray continuation byte: one ill-formed unit of its own.
  --pos;
  return kReplacement;
}

void encode(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For 0xE9: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos += ascii_run(s, pos);
    if (pos == s.size()) break;
    std::size_t len;
    // The check is against the mark, so a real U+FFFD in the input passes.
    if (decode_at(s, pos, len) == kIllFormed) return false;
    pos += len;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t run = ascii_run(s, pos);
    count += run;
    pos += run;
    if (pos == s.size()) break;
    std::size_t len;
    // Only the length is needed; each ill-formed subpart counts as one scalar.
    decode_at(s, pos, len);
    pos += len;
    ++count;
  }
  return count;
}

std::string lossy(std::string_view s) {
  std::string out;
  // Only a size hint: each invalid byte becomes three bytes, so the output can grow past it.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t run = ascii_run(s, pos);
    out.append(s.data() + pos, run);
    pos += run;
    if (pos == s.size()) break;
    std::size_t len;
    const char32_t cp = decode_at(s, pos, len);
    if (cp == kIllFormed) {
      out += "\xEF\xBF\xBD";
    } else {
      // Well-formed sequences are copied as their original bytes rather than re-encoded.
      out.append(s.data() + pos, len);
    }
    pos += len;
  }
  return out;
}

std::size_t advance_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // When n is larger than the scalar count, the loop stops at the end of the text.
  while (n > 0 && pos < s.size()) {
    std::size_t len;
    decode_at(s, pos, len);
    pos += len;
    --n;
  }
  return pos;
}

}  // namespace mirq::utf8
