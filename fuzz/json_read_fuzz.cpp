// The pull reader of the program's own files agrees with the JSON parser: a text it reads whole is
// one the parser takes (unless it has an exponent the parser cannot hold), with the same value (of
// duplicate keys the last); a text the parser takes and the reader refuses holds a number beyond a
// double. Skipping takes every text reading takes.
// Errors are values with a position inside the text.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace json = boost::json;
using mirq::json::Kind;
using mirq::json::Reader;

constexpr std::size_t kCompareDepth = 64;
const json::string kDeep = "\x01 deeper than compared";

// Everything the reader gives, as a value; below kCompareDepth the rest is skipped.
std::optional<json::value> read_all(Reader& r, std::size_t depth) {
  const std::optional<Kind> kind = r.peek();
  if (!kind) return std::nullopt;
  if (depth >= kCompareDepth && (*kind == Kind::Array || *kind == Kind::Object)) {
    if (!r.skip_value()) return std::nullopt;
    return json::value(kDeep);
  }
  switch (*kind) {
    case Kind::Null:
      if (!r.read_null()) return std::nullopt;
      return json::value(nullptr);
    case Kind::Bool: {
      const std::optional<bool> b = r.read_bool();
      if (!b) return std::nullopt;
      return json::value(*b);
    }
    case Kind::Number: {
      const std::optional<mirq::json::Number> n = r.read_number();
      if (!n) return std::nullopt;
      switch (n->type) {
        case mirq::json::Number::Type::Unsigned: return json::value(n->u);
        case mirq::json::Number::Type::Negative: return json::value(n->i);
        case mirq::json::Number::Type::Float: return json::value(n->d);
      }
      return std::nullopt;
    }
    case Kind::String: {
      std::optional<std::string> s = r.read_string();
      if (!s) return std::nullopt;
      return json::value(json::string(*s));
    }
    case Kind::Array: {
      if (!r.begin_array()) return std::nullopt;
      json::array out;
      while (r.next_element()) {
        std::optional<json::value> v = read_all(r, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      if (r.failed()) return std::nullopt;
      return json::value(std::move(out));
    }
    case Kind::Object: {
      if (!r.begin_object()) return std::nullopt;
      json::object out;
      std::string key;
      while (r.next_key(key)) {
        std::optional<json::value> v = read_all(r, depth + 1);
        if (!v) return std::nullopt;
        out[key] = std::move(*v);  // the last of duplicate keys, as the parser keeps it
      }
      if (r.failed()) return std::nullopt;
      return json::value(std::move(out));
    }
  }
  return std::nullopt;
}

bool same_number(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) {
    const double x = a.is_double()  ? a.get_double()
                     : a.is_int64() ? double(a.get_int64())
                                    : double(a.get_uint64());
    const double y = b.is_double()  ? b.get_double()
                     : b.is_int64() ? double(b.get_int64())
                                    : double(b.get_uint64());
    // The parser's fast conversion may differ from a correctly rounded one in the last digits,
    // and it makes a zero with a huge exponent ("0e400") NaN.
    return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y)) ||
           (x == 0 && std::isnan(y));
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::value& s = a.is_int64() ? a : b;  // one int64, one uint64
  const json::value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

bool same(const json::value& mine, const json::value& theirs, std::size_t depth) {
  if (mine.is_string() && mine.get_string() == kDeep) return depth >= kCompareDepth;
  if (mine.is_number() && theirs.is_number()) return same_number(mine, theirs);
  if (mine.kind() != theirs.kind()) return false;
  if (mine.is_array()) {
    const json::array& a = mine.get_array();
    const json::array& b = theirs.get_array();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i], depth + 1)) return false;
    }
    return true;
  }
  if (mine.is_object()) {
    const json::object& a = mine.get_object();
    const json::object& b = theirs.get_object();
    if (a.size() != b.size()) return false;
    for (const auto& [key, v] : a) {
      const json::value* other = b.if_contains(key);
      if (other == nullptr || !same(v, *other, depth + 1)) return false;
    }
    return true;
  }
  return mine == theirs;
}

// An exponent beyond 32 bits, which the parser refuses and the reader takes (as 0 or as out of
// range); anywhere in the text, strings included.
bool has_huge_exponent(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != 'e' && text[at] != 'E') continue;
    std::size_t d = at + 1;
    if (d < text.size() && (text[d] == '+' || text[d] == '-')) ++d;
    while (d < text.size() && text[d] == '0') ++d;
    std::size_t digits = 0;
    while (d + digits < text.size() && text[d + digits] >= '0' && text[d + digits] <= '9') ++digits;
    if (digits >= 10) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirq::fuzz::as_text(data, size);
  const std::optional<json::value> parsed = mirq::json::parse_value(text, 1u << 20);

  Reader reader(text);
  std::optional<json::value> read = read_all(reader, 0);
  if (read && !reader.finish()) read.reset();
  if (read) {
    MIRQ_FUZZ_CHECK(parsed.has_value() || has_huge_exponent(text));
    MIRQ_FUZZ_CHECK(!parsed || same(*read, *parsed, 0));
  } else {
    MIRQ_FUZZ_CHECK(reader.failed());
    const mirq::json::ReadError& e = *reader.error();
    MIRQ_FUZZ_CHECK(!e.message.empty());
    MIRQ_FUZZ_CHECK(e.line >= 1 && e.line <= size + 1);
    MIRQ_FUZZ_CHECK(e.column <= size + 1);
    MIRQ_FUZZ_CHECK(e.text().starts_with(e.message + " at line "));
    MIRQ_FUZZ_CHECK(!parsed || e.message == "number out of range");
  }

  // Skipping takes what reading takes; it checks the syntax only, not what a string's escapes or
  // a number stand for.
  Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (read) MIRQ_FUZZ_CHECK(skipped);
  if (skipped && !read) {
    const std::string& why = reader.error()->message;
    MIRQ_FUZZ_CHECK(why == "number out of range" || why == "invalid unicode code point" ||
                    why.find("surrogate") != std::string::npos ||
                    why.find("hex escape") != std::string::npos);
  }

  // The default depth limit holds.
  if (const std::optional<json::value> limited = mirq::json::parse_value(text)) {
    MIRQ_FUZZ_CHECK(parsed.has_value());
  }
  return 0;
}
