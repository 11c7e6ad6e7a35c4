/*
 * Turns Boost.JSON values into text through one iterative writer, write_value, which keeps a stack
 * of open containers, hands scalars to write_scalar and differs by layout only in white space and
 * member order. Strings pass through escape_inner, which copies clean runs found eight bytes at a
 * time. Floating-point numbers are split by std::to_chars into shortest digits and a decimal
 * exponent, then laid out as plain or exponent text by limits that differ for double and float.
 */
#include "json_text/json_write.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mirq::json {
namespace {

// Eight bytes at a time: true when any byte is below 0x20, '"' or '\'.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Subtracting 1 per byte borrows into a byte's high bit when that byte is zero, and ~x drops
  // bytes whose high bit was already set, so any zero byte leaves a bit set.
  auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  // The same test against 0x20 flags any control byte; bytes 0x80 and above are masked out by ~w.
  const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
  // XOR with a repeated '"' or '\' turns exactly the matching bytes into zero.
  return below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

inline bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    default: break;
  }
  const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
  out.append(u, 6);
}

// Shortest round-trip digits and the decimal exponent kk with value = 0.d1..dn x 10^kk.
struct Decimal {
  char digits[24];
  int length = 0;
  int kk = 0;
};

template <typename F>
Decimal shortest_digits(F v) {
  // v is finite, non-zero and positive here.
  char buf[64];
  // Scientific format with no precision gives the shortest round-trip digits: 1.5e-7 becomes
  // "1.5e-07".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.length++] = *p;
    ++p;
  }
  int exp = 0;
  // Integer from_chars accepts '-' but not '+', so a '+' is skipped; "e-07" reads as -7 and kk
  // becomes -6.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  d.kk = exp + 1;
  return d;
}

// The layout of the Ryu algorithm's formatter: plain notation for moderate exponents, an
// integral value keeps ".0", otherwise one digit before the point and "e" with the exponent.
template <typename F>
void write_floating(std::string& out, F v, int max_int_digits, int min_neg_kk) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // signbit rather than v < 0, so -0.0 prints "-0.0"; NaN and infinity never reach this line.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest_digits(std::fabs(v));
  // k is the power of ten of the last digit; k >= 0 means the value is an integer.
  const int length = d.length, kk = d.kk, k = kk - length;
  // 100.0 has digits "1" and kk = 3, so two zeros then ".0"; 1e16 has kk = 17, fails kk <= 16 and
  // takes the exponent form.
  if (k >= 0 && kk <= max_int_digits) {
    out.append(d.digits, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else if (kk > min_neg_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    out.push_back('e');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr);
  }
}

template <typename I>
void write_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_scalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: write_integer(out, v.get_int64()); break;
    case boost::json::kind::uint64: write_integer(out, v.get_uint64()); break;
    case boost::json::kind::double_: write_double(out, v.get_double()); break;
    case boost::json::kind::string: write_string(out, v.get_string()); break;
    default: break;  // containers are handled by the caller
  }
}

enum class Layout { Compact, Pretty, Canonical };

// One open container. Objects in canonical layout visit their members through `sorted`.
struct Frame {
  const boost::json::value* v;
  // Equals the container's size once every element has been written.
  std::size_t next = 0;
  std::vector<const boost::json::key_value_pair*> sorted;
};

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Iterative so that nesting depth is bounded by memory, not by the call stack.
void write_value(std::string& out, const boost::json::value& root, Layout layout) {
  std::vector<Frame> stack;
  const boost::json::value* pending = &root;
  for (;;) {
    if (pending) {
      const boost::json::value& v = *pending;
      pending = nullptr;
      if (v.is_array()) {
        // An empty container is written whole and never pushed, so every frame has at least one
        // element to write.
        if (v.get_array().empty()) {
          out += "[]";
        } else {
          out.push_back('[');
          stack.push_back(Frame{&v, 0, {}});
        }
      } else if (v.is_object()) {
        const auto& obj = v.get_object();
        if (obj.empty()) {
          out += "{}";
        } else {
          out.push_back('{');
          Frame f{&v, 0, {}};
          if (layout == Layout::Canonical) {
            f.sorted.reserve(obj.size());
            for (const auto& kv : obj) f.sorted.push_back(&kv);
            // string_view compares as unsigned bytes, a prefix first.
            std::sort(f.sorted.begin(), f.sorted.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
          }
          stack.push_back(std::move(f));
        }
      } else {
        write_scalar(out, v);
      }
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    // Elements at stack size n indent n levels and the closer n - 1, so top-level members get two
    // spaces.
    const std::size_t depth = stack.size();
    if (top.v->is_array()) {
      const auto& arr = top.v->get_array();
      // Done: close, pop and return to the parent without writing anything else this round.
      if (top.next == arr.size()) {
        if (layout == Layout::Pretty) newline(out, depth - 1);
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (layout == Layout::Pretty) newline(out, depth);
      pending = &arr[top.next++];
    } else {
      const auto& obj = top.v->get_object();
      if (top.next == obj.size()) {
        if (layout == Layout::Pretty) newline(out, depth - 1);
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (layout == Layout::Pretty) newline(out, depth);
      // Indexing obj.begin() gives members in their stored order for Compact and Pretty.
      const boost::json::key_value_pair& kv =
          layout == Layout::Canonical ? *top.sorted[top.next] : obj.begin()[top.next];
      ++top.next;
      write_string(out, kv.key());
      out += layout == Layout::Pretty ? ": " : ":";
      pending = &kv.value();
    }
  }
}

}  // namespace

void escape_inner(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && !byte_needs_escape(static_cast<unsigned char>(*p))) ++p;
    // Bytes 0x80 and above, valid UTF-8 or not, are copied unchanged.
    out.append(run, p);
    if (p < end) append_escape(out, static_cast<unsigned char>(*p++));
  }
}

std::string escape_inner(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escape_inner(out, s);
  return out;
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  escape_inner(out, s);
  out.push_back('"');
}

// Plain text for doubles spans up to 16 integer digits and down to 0.00001; for floats up to 13
// digits and down to 0.000001.
void write_double(std::string& out, double v) { write_floating(out, v, 16, -5); }
void write_float(std::string& out, float v) { write_floating(out, v, 13, -6); }

std::string format_double(double v) {
  std::string out;
  write_double(out, v);
  return out;
}

std::string format_float(float v) {
  std::string out;
  write_float(out, v);
  return out;
}

void write_compact(std::string& out, const boost::json::value& v) {
  write_value(out, v, Layout::Compact);
}
void write_pretty(std::string& out, const boost::json::value& v) {
  write_value(out, v, Layout::Pretty);
}
void write_canonical(std::string& out, const boost::json::value& v) {
  write_value(out, v, Layout::Canonical);
}

std::string to_compact(const boost::json::value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}
std::string to_pretty(const boost::json::value& v) {
  std::string out;
  write_pretty(out, v);
  return out;
}
std::string to_canonical(const boost::json::value& v) {
  std::string out;
  write_canonical(out, v);
  return out;
}

}  // namespace mirq::json
