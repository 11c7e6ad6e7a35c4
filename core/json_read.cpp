/*
 * The pull reader that FieldReader drives over a JSON text, plus the error wording for type errors
 * and a Boost.JSON parse with large-text buffers. Each Reader method builds a short-lived
 * Reader::Impl around the Reader, and all the state lives in the Reader: the read position pos_,
 * the first error only (error_), colon_pending_ after a key, and first_flags_ with one flag per
 * open container. A caller opens a container (begin_object or begin_array), asks for each key or
 * element in turn, and reads or skips each value before asking for the next one. The ":" after a
 * key is consumed only when that value is read or skipped, so errors stand where the grammar puts
 * them.
 */
#include "core/json_read.hpp"

#include "core/ascii.hpp"
#include "core/huge_pages.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

#include <unicode/uchar.h>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

namespace mirq::json {
namespace {

// Message texts for ReadError; error_at adds the line and column, and only the first error of a
// Reader is kept.
constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kExpectedValue[] = "expected value";
constexpr char kExpectedIdent[] = "expected ident";
constexpr char kExpectedColon[] = "expected `:`";
constexpr char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
constexpr char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
constexpr char kKeyMustBeString[] = "key must be a string";
constexpr char kTrailingComma[] = "trailing comma";
constexpr char kTrailingCharacters[] = "trailing characters";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kNumberOutOfRange[] = "number out of range";
constexpr char kInvalidEscape[] = "invalid escape";
constexpr char kInvalidCodePoint[] = "invalid unicode code point";
constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr char kEndOfHexEscape[] = "unexpected end of hex escape";
constexpr char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Flags kept per open container in first_flags_.
constexpr char kArrayFirst = 'a', kArrayLater = 'A', kObjectFirst = 'o', kObjectLater = 'O';

// The value of one hex digit, or -1 for any other byte; hex4 uses the -1 to reject an escape only
// after reading all four bytes.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The way the reference formats a text for "string {}" in type errors: quoted, with \0 \t \r \n
// \\ \" and \u{..} (lower-case hex) for characters that do not print or that extend a grapheme.
void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    // decode moves pos past one character, so start..pos is the byte run that is copied unchanged
    // when no escape is needed.
    const char32_t c = utf8::decode(s, pos);
    switch (c) {
      // These escapes are checked first, so a tab or a quote never reaches the category test
      // below.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    bool escape;
    // Printable ASCII is copied as it is, without an ICU lookup.
    if (c >= 0x20 && c < 0x7F) {
      escape = false;
    } else {
      const auto u = static_cast<UChar32>(c);
      const int8_t t = u_charType(u);
      // Other characters are escaped by their Unicode category or by the grapheme-extend property,
      // as reported by ICU.
      escape = u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) || t == U_SPACE_SEPARATOR ||
               t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR || t == U_CONTROL_CHAR ||
               t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
               t == U_UNASSIGNED;
    }
    if (!escape) {
      out.append(s.data() + start, pos - start);
      continue;
    }
    out += "\\u{";
    bool started = false;
    // Prints up to six hex digits with no leading zeros; shift 0 always prints, so at least one
    // digit appears. For U+200B, shifts 20 and 16 give 0 and are skipped, then 12, 8, 4 and 0 give
    // "200b".
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned nibble = (static_cast<unsigned>(c) >> shift) & 0xF;
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    out.push_back('}');
  }
  out.push_back('"');
}

// A float as type errors show it: its shortest round-trip digits in plain positional notation
// (never an exponent), with ".0" when no fraction is left, so 1e21 reads
// "1000000000000000000000.0".
std::string plain_decimal(double d) {
  // Infinities and NaN keep format_double's text, because they have no positional form.
  if (!std::isfinite(d)) return format_double(d);
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits, for example
  // "1.25e-03" for 0.00125.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string out;
  std::string digits;
  // The sign is kept, the decimal point is dropped, and the digits are gathered in order.
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out += c;
    } else if (c != '.') {
      digits += c;
    }
  }
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Digits before the decimal point.
  const long point = static_cast<long>(exp) + 1;
  const long count = static_cast<long>(digits.size());
  // The value is below 1. For 0.00125 the digits are "125" and exp is -3, so point is -2 and the
  // text is "0." + "00" + "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits. For 123.45 the digits are "12345" and point is 3, which
    // gives "123.45".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// line starts at 1; column counts bytes from the start of the line, as error_at computes it.
std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The "found" part of "invalid type: X, expected Y". A null Number gives plain "number", and s is
// used only for strings.
std::string describe_unexpected(Kind kind, bool b, const Number* n, std::string_view s) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      if (!n) return "number";
      switch (n->type) {
        case Number::Type::Unsigned: return "integer `" + std::to_string(n->u) + "`";
        case Number::Type::Negative: return "integer `" + std::to_string(n->i) + "`";
        case Number::Type::Float: return "floating point `" + plain_decimal(n->d) + "`";
      }
      return "number";
    }
    case Kind::String: {
      std::string out = "string ";
      append_debug_string(out, s);
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// The reader's grammar, with each error at the byte where the reference reader reports it:
// error() at the bytes consumed so far, peek_error() with the next byte counted as consumed.
struct Reader::Impl {
  // Impl keeps nothing but this reference, so building one per call costs nothing, and every
  // change goes to the Reader's own fields.
  Reader& r;

  std::size_t size() const { return r.text_.size(); }
  bool at_end() const { return r.pos_ >= size(); }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(r.text_[r.pos_]); }
  // Gives 0 at the end, which is never a digit, sign, dot or exponent letter, so digit loops stop
  // there without a separate end check.
  int peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(r.text_[r.pos_]); }

  void error_at(std::size_t index, std::string message) {
    if (r.error_) return;
    ReadError e;
    e.message = std::move(message);
    e.line = 1;
    e.column = 0;
    const std::string_view head = r.text_.substr(0, index);
    const std::size_t last_nl = head.rfind('\n');
    if (last_nl == std::string_view::npos) {
      e.column = head.size();
    } else {
      for (char c : head) e.line += c == '\n';
      e.column = head.size() - last_nl - 1;
    }
    r.error_ = std::move(e);
  }
  bool error(std::string message) {
    error_at(r.pos_, std::move(message));
    return false;
  }
  bool peek_error(std::string message) {
    // Clamped at the text size, so an error found at the end stands at the end and not one byte
    // past it.
    error_at(std::min(size(), r.pos_ + 1), std::move(message));
    return false;
  }

  // JSON white space only: a byte-order mark or any other space is a syntax error.
  int skip_ws() {
    // Stops at the first byte that is not one of the four JSON spaces and returns it without
    // consuming it.
    while (!at_end()) {
      const char c = r.text_[r.pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++r.pos_;
    }
    return peek();
  }

  // The ":" after a key, consumed when its value is read.
  bool take_colon() {
    // After any error nothing more is read; every read method starts here or checks error_.
    if (r.error_) return false;
    // colon_pending_ is set only by next_key, so outside an object this does nothing.
    if (!r.colon_pending_) return true;
    const int c = skip_ws();
    if (c == ':') {
      ++r.pos_;
      r.colon_pending_ = false;
      return true;
    }
    // Running out of text while the ":" is awaited counts as an unfinished object.
    return peek_error(c < 0 ? kEofObject : kExpectedColon);
  }

  // Skips white space before a value; false (with the error set) at the end of the text.
  bool value_start() {
    if (!take_colon()) return false;
    // On success pos_ stands at the first byte of the value, which the callers classify with
    // peek().
    if (skip_ws() < 0) return peek_error(kEofValue);
    return true;
  }

  // The caller has consumed the first letter. A wrong byte is consumed before the error, so "nul1"
  // reports after the "1".
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error(kEofValue);
      if (r.text_[r.pos_++] != expected) return error(kExpectedIdent);
    }
    return true;
  }

  // --- numbers ---------------------------------------------------------------------------

  // Reads the digits of an exponent after "e" / "E" (already consumed) and its sign. Sets
  // `huge` when the exponent does not fit 32 bits.
  bool parse_exponent_digits(bool& negative_exp, bool& huge, std::int64_t& exp) {
    // An optional sign, then at least one digit. Digits are added until the next one would pass
    // the 32-bit signed maximum.
    negative_exp = false;
    huge = false;
    exp = 0;
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') {
      negative_exp = sign == '-';
      ++r.pos_;
    }
    if (at_end()) return error(kEofValue);
    const int first = static_cast<unsigned char>(r.text_[r.pos_++]);
    if (!ascii::is_digit(first)) return error(kInvalidNumber);
    exp = first - '0';
    while (ascii::is_digit(peek_or_null())) {
      const int d = r.text_[r.pos_++] - '0';
      // With exp 214748364 and the digit 8, the value 2147483648 passes 2147483647, so huge is set
      // and the digit stays unread for the caller.
      if (exp * 10 + d > std::numeric_limits<std::int32_t>::max()) {
        huge = true;
        return true;  // the caller decides: out of range, or zero and the rest skipped
      }
      exp = exp * 10 + d;
    }
    return true;
  }

  // Integers that fit 64 bits become Unsigned, negative integers down to INT64_MIN become
  // Negative, and anything else becomes Float, parsed by from_chars over the exact text from
  // start.
  std::optional<Number> parse_number() {
    const std::size_t start = r.pos_;
    const bool negative = peek() == '-';
    if (negative) ++r.pos_;
    if (at_end()) {
      error(kEofValue);
      return std::nullopt;
    }
    const int lead = static_cast<unsigned char>(r.text_[r.pos_++]);
    std::uint64_t significand = 0;
    bool fits = true;      // the integer part fits 64 bits
    bool nonzero = false;  // some digit of the significand is not 0
    if (lead == '0') {
      // A leading zero cannot be followed by a digit. "01" is rejected with the "1" counted as
      // consumed.
      if (ascii::is_digit(peek_or_null())) {
        peek_error(kInvalidNumber);
        return std::nullopt;
      }
    } else if (lead >= '1' && lead <= '9') {
      significand = static_cast<std::uint64_t>(lead - '0');
      nonzero = true;
      while (ascii::is_digit(peek_or_null())) {
        const auto d = static_cast<std::uint64_t>(r.text_[r.pos_] - '0');
        // Stops accumulating once significand * 10 + d would pass the 64-bit maximum.
        // 18446744073709551615 still fits; one more unit clears fits, and the rest of the digits
        // are only skipped.
        if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          fits = false;
        if (fits) significand = significand * 10 + d;
        ++r.pos_;
      }
    } else {
      error(kInvalidNumber);
      return std::nullopt;
    }

    // An integer part too large for 64 bits is read as floating point.
    bool is_float = !fits;
    if (peek_or_null() == '.') {
      is_float = true;
      ++r.pos_;
      const std::size_t digits_start = r.pos_;
      while (ascii::is_digit(peek_or_null())) nonzero |= r.text_[r.pos_++] != '0';
      // "1." needs at least one digit after the point; it is an EOF error when the text ends
      // there.
      if (r.pos_ == digits_start) {
        peek_error(at_end() ? kEofValue : kInvalidNumber);
        return std::nullopt;
      }
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') {
      is_float = true;
      ++r.pos_;
      bool negative_exp, huge;
      std::int64_t exp;
      if (!parse_exponent_digits(negative_exp, huge, exp)) return std::nullopt;
      if (huge) {
        // A huge positive exponent on a non-zero significand cannot be represented. A huge
        // negative exponent, or any exponent on zero digits, gives a zero with the number's sign,
        // as in "1e-99999999999" or "0e99999999999".
        if (nonzero && !negative_exp) {
          error(kNumberOutOfRange);
          return std::nullopt;
        }
        while (ascii::is_digit(peek_or_null())) ++r.pos_;
        Number n;
        n.type = Number::Type::Float;
        n.d = negative ? -0.0 : 0.0;
        return n;
      }
    }

    Number n;
    if (!is_float) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = significand;
        n.d = static_cast<double>(significand);
        return n;
      }
      // 2^63 is the magnitude of INT64_MIN. "-9223372036854775808" gives INT64_MIN, and
      // "-9223372036854775809" falls through to floating point.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (significand != 0 && significand <= kMinMagnitude) {
        n.type = Number::Type::Negative;
        n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
        n.d = static_cast<double>(n.i);
        return n;
      }
      // "-0" and integers below the signed range read as floating point, as the reference does.
    }
    n.type = Number::Type::Float;
    const char* first = r.text_.data() + start;
    const char* last = r.text_.data() + r.pos_;
    double d = 0;
    // from_chars reads the sign as well, and the grammar above has already limited the text to its
    // syntax.
    const auto res = std::from_chars(first, last, d);
    // Out of range is either overflow, which is an error, or underflow, which becomes a zero with
    // the number's sign.
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
        error(kNumberOutOfRange);
        return std::nullopt;
      }
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != last) {
      error(kInvalidNumber);  // not reached: the grammar above matches from_chars
      return std::nullopt;
    }
    n.d = d;
    return n;
  }

  // For a number from_chars found out of range: too large (rather than too small)?
  static bool overflows(std::string_view t) {
    // magnitude is the decimal position of the leading significant digit: the count of integer
    // digits from it, or 1 minus its place in the fraction. With the exponent added, a sum above 0
    // means the value is at least 1. For "1e400" that is 1 + 400; for "0.001e-400" it is -2 - 400.
    std::size_t i = t[0] == '-' ? 1 : 0;
    std::int64_t magnitude = 0;  // decimal position of the first non-zero digit
    bool found = false;
    std::int64_t int_digits = 0;
    for (; i < t.size() && ascii::is_digit(t[i]); ++i, ++int_digits) {
      if (!found && t[i] != '0') {
        found = true;
        magnitude = 0;
      }
      if (found) ++magnitude;
    }
    if (i < t.size() && t[i] == '.') {
      std::int64_t frac = 0;
      for (++i; i < t.size() && ascii::is_digit(t[i]); ++i) {
        ++frac;
        if (!found && t[i] != '0') {
          found = true;
          magnitude = 1 - frac;
        }
      }
    }
    std::int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      const bool neg = t[i] == '-';
      if (t[i] == '+' || t[i] == '-') ++i;
      // The exponent stops growing at 1e8, which is enough to decide the sign of the sum without
      // overflow. The text already matched the number grammar, so only digits follow here.
      for (; i < t.size() && exp < 100000000; ++i) exp = exp * 10 + (t[i] - '0');
      if (neg) exp = -exp;
    }
    return found && magnitude + exp > 0;
  }

  // --- strings ---------------------------------------------------------------------------

  static bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

  // Four hex digits of a \u escape.
  bool hex4(std::uint32_t& n) {
    // With fewer than four bytes left, pos_ moves to the end so that the EOF error stands there.
    if (size() - r.pos_ < 4) {
      r.pos_ = size();
      return error(kEofString);
    }
    n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(static_cast<unsigned char>(r.text_[r.pos_ + i]));
      if (v < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    r.pos_ += 4;
    return ok || error(kInvalidEscape);
  }

  // After "\": one escape, decoded into `out`.
  bool parse_escape(std::string& out) {
    if (at_end()) return error(kEofString);
    const char c = r.text_[r.pos_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return error(kInvalidEscape);
    }
    std::uint32_t n;
    if (!hex4(n)) return false;
    // A trailing surrogate may only follow a leading one.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      utf8::encode(out, n);
      return true;
    }
    // A leading surrogate: "\uDC00".."\uDFFF" must follow.
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return error(kEofString);
      if (r.text_[r.pos_++] != expected) return error(kEndOfHexEscape);
    }
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    utf8::encode(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
    return true;
  }

  // After the opening quote. Raw bytes are copied; the result must be UTF-8.
  bool parse_string(std::string& out) {
    // out may hold a previous key or string, so it is emptied first.
    out.clear();
    for (;;) {
      const std::size_t run = r.pos_;
      while (!at_end() && plain_string_byte(static_cast<unsigned char>(r.text_[r.pos_]))) ++r.pos_;
      out.append(r.text_.data() + run, r.pos_ - run);
      if (at_end()) return error(kEofString);
      const char c = r.text_[r.pos_++];
      if (c == '"') {
        // UTF-8 is checked once over the whole result, decoded escapes included; the error stands
        // after the closing quote.
        if (!utf8::is_valid(out)) return error(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      // A raw byte below 0x20 inside a string.
      return error(kControlCharacter);
    }
  }

  // --- skipping: the reference's lenient forms for ignored values --------------------------

  bool ignore_string() {
    // For skipped strings: escapes are checked only for their letter and four hex digits, so
    // surrogate pairs and UTF-8 are not checked.
    for (;;) {
      while (!at_end() && plain_string_byte(static_cast<unsigned char>(r.text_[r.pos_]))) ++r.pos_;
      if (at_end()) return error(kEofString);
      const char c = r.text_[r.pos_];
      if (c == '"') {
        ++r.pos_;
        return true;
      }
      if (c != '\\') return error(kControlCharacter);
      ++r.pos_;
      if (at_end()) return error(kEofString);
      switch (r.text_[r.pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          std::uint32_t n;
          if (!hex4(n)) return false;
          break;
        }
        default: return error(kInvalidEscape);
      }
    }
  }

  // The number grammar of parse_number without building a value, so a skipped number has no range
  // limits.
  bool ignore_number() {
    if (peek() == '-') ++r.pos_;
    const int lead = peek_or_null();
    // The lead byte is consumed even when it is invalid, so "-x" reports after the "x"; at the end
    // nothing is consumed.
    if (!at_end()) ++r.pos_;
    if (lead == '0') {
      if (ascii::is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    } else if (lead >= '1' && lead <= '9') {
      while (ascii::is_digit(peek_or_null())) ++r.pos_;
    } else {
      return error(kInvalidNumber);
    }
    if (peek_or_null() == '.') {
      ++r.pos_;
      if (!ascii::is_digit(peek_or_null())) return peek_error(kInvalidNumber);
      while (ascii::is_digit(peek_or_null())) ++r.pos_;
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') {
      ++r.pos_;
      const int sign = peek_or_null();
      if (sign == '+' || sign == '-') ++r.pos_;
      const int first = peek_or_null();
      if (!at_end()) ++r.pos_;
      if (!ascii::is_digit(first)) return error(kInvalidNumber);
      while (ascii::is_digit(peek_or_null())) ++r.pos_;
    }
    return true;
  }

  // Skips one value with an explicit stack of open brackets.
  bool skip_value() {
    // The pending ":" is taken first, so a value after a key can be skipped directly after
    // next_key.
    if (!take_colon()) return false;
    // One byte, '[' or '{', for each container opened inside the skipped value.
    std::string stack;
    for (;;) {
      const int c = skip_ws();
      if (c < 0) return peek_error(kEofValue);
      bool opened = false;
      switch (c) {
        case 'n':
          ++r.pos_;
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          ++r.pos_;
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          ++r.pos_;
          if (!parse_ident("alse")) return false;
          break;
        case '"':
          ++r.pos_;
          if (!ignore_string()) return false;
          break;
        case '[':
        case '{':
          ++r.pos_;
          stack.push_back(static_cast<char>(c));
          opened = true;
          break;
        default:
          if (c == '-' || ascii::is_digit(c)) {
            if (!ignore_number()) return false;
            break;
          }
          return peek_error(kExpectedValue);
      }
      // A scalar, or the last container closed, ends the skip.
      if (stack.empty()) return true;
      // Close what can be closed, then find where the next value starts.
      bool accept_comma = !opened;
      for (;;) {
        const char frame = stack.back();
        const int n = skip_ws();
        if (n == ',' && accept_comma) {
          ++r.pos_;
          break;
        }
        // Only the matching closer pops. A "}" inside an array, for example, falls through to the
        // errors or to the next value.
        if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
          ++r.pos_;
          stack.pop_back();
          if (stack.empty()) return true;
          accept_comma = true;
          continue;
        }
        if (n < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) {
          return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        // Right after an opening bracket, the first element or member is read next.
        break;  // the first element or member of a container just opened
      }
      // Inside an object, every member starts with a string key and a ":" before its value.
      if (stack.back() == '{') {
        const int q = skip_ws();
        if (q < 0) return peek_error(kEofObject);
        if (q != '"') return peek_error(kKeyMustBeString);
        ++r.pos_;
        if (!ignore_string()) return false;
        const int colon = skip_ws();
        if (colon < 0) return peek_error(kEofObject);
        if (colon != ':') return peek_error(kExpectedColon);
        ++r.pos_;
      }
    }
  }
};

Reader::Reader(std::string_view text) : text_(text) {}

// An error at the current position, with only the bytes read so far counted.
void Reader::fail(std::string message) { Impl{*this}.error(std::move(message)); }

// A scalar is read first so the error stands after it; an array or object is left unread, so its
// error stands at the opening bracket.
void Reader::fail_invalid_type(Kind kind, std::string_view expected) {
  std::string found;
  switch (kind) {
    case Kind::Null:
      // If the value itself is malformed, that syntax error stays and no type error is added.
      if (!read_null()) return;
      found = describe_unexpected(kind, false, nullptr, {});
      break;
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return;
      found = describe_unexpected(kind, *b, nullptr, {});
      break;
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return;
      found = describe_unexpected(kind, false, &*n, {});
      break;
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return;
      found = describe_unexpected(kind, false, nullptr, *s);
      break;
    }
    case Kind::Array:
    case Kind::Object: found = describe_unexpected(kind, false, nullptr, {}); break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// The error stands at the next byte after white space, with that byte counted as consumed.
void Reader::fail_next(std::string message) {
  Impl impl{*this};
  if (error_) return;
  impl.skip_ws();
  impl.peek_error(std::move(message));
}

// Classifies the next value from its first byte. It takes the pending ":" and the white space but
// leaves the value itself unread.
std::optional<Kind> Reader::peek() {
  Impl impl{*this};
  if (!impl.value_start()) return std::nullopt;
  switch (impl.peek()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  if (impl.peek() == '-' || ascii::is_digit(impl.peek())) return Kind::Number;
  impl.peek_error(kExpectedValue);
  return std::nullopt;
}

std::optional<bool> Reader::read_bool() {
  Impl impl{*this};
  if (!impl.value_start()) return std::nullopt;
  const int c = impl.peek();
  if (c == 't' || c == 'f') {
    // The first letter is consumed here; parse_ident checks the rest.
    ++pos_;
    if (!impl.parse_ident(c == 't' ? "rue" : "alse")) return std::nullopt;
    return c == 't';
  }
  impl.peek_error(kExpectedValue);
  return std::nullopt;
}

bool Reader::read_null() {
  Impl impl{*this};
  if (!impl.value_start()) return false;
  if (impl.peek() != 'n') return impl.peek_error(kExpectedValue);
  ++pos_;
  return impl.parse_ident("ull");
}

std::optional<Number> Reader::read_number() {
  Impl impl{*this};
  if (!impl.value_start()) return std::nullopt;
  const int c = impl.peek();
  if (c != '-' && !ascii::is_digit(c)) {
    impl.peek_error(kExpectedValue);
    return std::nullopt;
  }
  return impl.parse_number();
}

std::optional<std::string> Reader::read_string() {
  Impl impl{*this};
  if (!impl.value_start()) return std::nullopt;
  if (impl.peek() != '"') {
    impl.peek_error(kExpectedValue);
    return std::nullopt;
  }
  ++pos_;
  std::string out;
  if (!impl.parse_string(out)) return std::nullopt;
  return out;
}

bool Reader::begin_object() {
  Impl impl{*this};
  if (!impl.value_start()) return false;
  if (impl.peek() != '{') return impl.peek_error(kExpectedValue);
  ++pos_;
  // Each open container has a flag that tells whether a key or element has been given yet.
  first_flags_.push_back(kObjectFirst);
  return true;
}

// Returns false both at "}" and on an error; the caller tells them apart with failed(), as
// read_object does.
bool Reader::next_key(std::string& key) {
  Impl impl{*this};
  if (error_) return false;
  if (first_flags_.empty() ||
      (first_flags_.back() != kObjectFirst && first_flags_.back() != kObjectLater)) {
    return impl.error("not inside an object");
  }
  // A value the caller did not read after the previous key is skipped here.
  if (colon_pending_ && !skip_value()) return false;  // the caller left the last value unread
  const int c = impl.skip_ws();
  if (c < 0) return impl.peek_error(kEofObject);
  if (c == '}') {
    ++pos_;
    first_flags_.pop_back();
    return false;
  }
  // The first key needs no comma, so "{," gives "key must be a string".
  if (first_flags_.back() == kObjectFirst) {
    first_flags_.back() = kObjectLater;
    if (c != '"') return impl.peek_error(kKeyMustBeString);
  } else if (c == ',') {
    ++pos_;
    const int q = impl.skip_ws();
    // "{\"a\":1,}" is rejected at the "}".
    if (q == '}') return impl.peek_error(kTrailingComma);
    if (q < 0) return impl.peek_error(kEofValue);
    if (q != '"') return impl.peek_error(kKeyMustBeString);
  } else {
    return impl.peek_error(kExpectedObjectCommaOrEnd);
  }
  ++pos_;
  if (!impl.parse_string(key)) return false;
  // The ":" stays unread until the value is read or skipped.
  colon_pending_ = true;
  return true;
}

bool Reader::begin_array() {
  Impl impl{*this};
  if (!impl.value_start()) return false;
  if (impl.peek() != '[') return impl.peek_error(kExpectedValue);
  ++pos_;
  first_flags_.push_back(kArrayFirst);
  return true;
}

// Returns true when an element follows, and the caller must then read or skip it; at "]" it closes
// the array and returns false.
bool Reader::next_element() {
  Impl impl{*this};
  if (error_) return false;
  if (first_flags_.empty() ||
      (first_flags_.back() != kArrayFirst && first_flags_.back() != kArrayLater)) {
    return impl.error("not inside an array");
  }
  const int c = impl.skip_ws();
  if (c < 0) return impl.peek_error(kEofList);
  if (c == ']') {
    ++pos_;
    first_flags_.pop_back();
    return false;
  }
  if (first_flags_.back() == kArrayFirst) {
    first_flags_.back() = kArrayLater;
    return true;
  }
  if (c != ',') return impl.peek_error(kExpectedListCommaOrEnd);
  ++pos_;
  const int n = impl.skip_ws();
  if (n == ']') return impl.peek_error(kTrailingComma);
  if (n < 0) return impl.peek_error(kEofValue);
  return true;
}

// Used where the array must end now. One more element gives "trailing characters", and ","
// followed by "]" gives "trailing comma".
bool Reader::end_array() {
  Impl impl{*this};
  if (error_) return false;
  if (first_flags_.empty() ||
      (first_flags_.back() != kArrayFirst && first_flags_.back() != kArrayLater)) {
    return impl.error("not inside an array");
  }
  const int c = impl.skip_ws();
  if (c == ']') {
    ++pos_;
    first_flags_.pop_back();
    return true;
  }
  if (c < 0) return impl.peek_error(kEofList);
  if (c == ',') {
    ++pos_;
    if (impl.skip_ws() == ']') return impl.peek_error(kTrailingComma);
  }
  return impl.peek_error(kTrailingCharacters);
}

bool Reader::skip_value() { return Impl{*this}.skip_value(); }

// Any byte other than white space after the top-level value is an error.
bool Reader::finish() {
  Impl impl{*this};
  if (error_) return false;
  if (impl.skip_ws() >= 0) return impl.peek_error(kTrailingCharacters);
  return true;
}

namespace {

// Blocks of a huge page or more (a large event's long strings) get mappings of their own with
// huge pages asked for; the rest come from the heap as with the default resource.
class LargeBlockResource final : public boost::json::memory_resource {
  void* do_allocate(std::size_t n, std::size_t align) override {
    // Blocks below a huge page, or aligned more strictly than one, use aligned operator new.
    // deallocate tests the same condition, so each block goes back the way it came.
    if (n < huge_pages::kHugePage || align > huge_pages::kHugePage) {
      return ::operator new(n, std::align_val_t(align));
    }
    void* p = huge_pages::allocate(n);
    // The failure surfaces as bad_alloc, which parse_value turns into nullopt.
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (n < huge_pages::kHugePage || align > huge_pages::kHugePage) {
      ::operator delete(p, std::align_val_t(align));
      return;
    }
    huge_pages::release(p, n);
  }
  // Only the same instance can free another's blocks.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

boost::json::storage_ptr large_block_storage() {
  // Never destroyed: values parsed with it may live until the process ends.
  static LargeBlockResource* const resource = new LargeBlockResource;
  // A storage_ptr built from a raw resource pointer does not own it, so the resource is never
  // deleted.
  return boost::json::storage_ptr(resource);
}

// Releases the huge-page scratch mapping on every exit from parse_value, exceptions included.
struct HugeScratch {
  void* p = nullptr;
  std::size_t n = 0;
  ~HugeScratch() { huge_pages::release(p, n); }
};

}  // namespace

// Returns nullopt on any syntax error, on nesting deeper than max_depth, or on failed allocation;
// the error's details are not kept.
std::optional<boost::json::value> parse_value(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::system::error_code ec;
  try {
    // A large text gets a scratch buffer of its own size, so that a long string with escapes is
    // gathered there instead of in a heap stack that grows by copying.
    constexpr std::size_t kSmallText = 65536;
    // Texts up to kSmallText use this stack buffer as the parser's scratch.
    unsigned char small[4096];
    std::unique_ptr<unsigned char[]> large;
    HugeScratch huge;
    unsigned char* scratch = small;
    std::size_t scratch_size = sizeof small;
    boost::json::storage_ptr storage;
    // A text of a huge page or more gets huge-page scratch, and its value gets the large-block
    // storage for its long strings.
    if (text.size() >= huge_pages::kHugePage) {
      // The scratch is the text size plus the small buffer's size, so even an unescaped string as
      // long as the text fits.
      scratch_size = text.size() + sizeof small;
      huge.p = huge_pages::allocate(scratch_size);
      if (huge.p == nullptr) return std::nullopt;
      huge.n = scratch_size;
      scratch = static_cast<unsigned char*>(huge.p);
      storage = large_block_storage();
    } else if (text.size() > kSmallText) {
      scratch_size = text.size() + sizeof small;
      large.reset(new unsigned char[scratch_size]);
      scratch = large.get();
    }
    // The parser's own temporary storage is the default one ({}); only its scratch buffer is
    // given.
    boost::json::parser parser({}, options, scratch, scratch_size);
    // The parsed value's own storage.
    parser.reset(std::move(storage));
    // Boost.JSON rejects text after the value (extra_data) and keeps the last of duplicate keys.
    parser.write(text.data(), text.size(), ec);
    // Any error from write, the extra_data case included, ends the parse with nullopt.
    if (ec) return std::nullopt;
    return parser.release();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace mirq::json
