/*
 * These tests drive the pull Reader. peek reports the kind of the next value without consuming it.
 * Scalars are read one call at a time, and arrays and objects are stepped through with
 * next_element and next_key until those return false, after which failed() tells an end apart from
 * an error. skip_value consumes one whole value without recursion, and finish rejects anything
 * after it. The first error is kept with a line and column and rendered by its text method.
 * describe_unexpected words the value found in type errors. parse_value builds a boost::json value
 * from a whole text, up to a depth limit.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <cmath>

namespace mirq::json {
namespace {

// Reads any value through the pull interface, the way a caller without a schema would.
bool read_any(Reader& r) {
  // peek returns nullopt once reading has failed or the input ends, so the walk stops there.
  const auto kind = r.peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::Null: return r.read_null();
    case Kind::Bool: return r.read_bool().has_value();
    case Kind::Number: return r.read_number().has_value();
    case Kind::String: return r.read_string().has_value();
    case Kind::Array:
      if (!r.begin_array()) return false;
      // next_element returns false both at the closing bracket and on an error, so failed() is
      // what separates a clean end from a failure.
      while (r.next_element()) {
        if (!read_any(r)) return false;
      }
      return !r.failed();
    case Kind::Object: {
      if (!r.begin_object()) return false;
      std::string key;
      // Each key read must be followed by reading its value before the next key. This walk
      // recurses once per nesting level, so deep inputs use skip_value instead.
      while (r.next_key(key)) {
        if (!read_any(r)) return false;
      }
      return !r.failed();
    }
  }
  // Reached only if peek returns a kind outside the cases above.
  return false;
}

// finish makes trailing text an error. "failed without an error" marks a false return that
// recorded no error, and no expected string in these tests matches it.
std::string read_result(std::string_view text) {
  Reader r(text);
  if (read_any(r) && r.finish()) return "ok";
  return r.error() ? r.error()->text() : "failed without an error";
}

std::string skip_result(std::string_view text) {
  Reader r(text);
  if (r.skip_value() && r.finish()) return "ok";
  return r.error() ? r.error()->text() : "failed without an error";
}

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

// Column = bytes read on the line when reading stopped; errors found by looking at the next
// byte count that byte as read.
TEST(Reader, SyntaxErrorsWithPositions) {
  // clang-format off
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a BOM is not white space
      {"\f{}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[+1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[1e999999999999]", "number out of range at line 1 column 13"},  // stops at the 10th digit
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(read_result(c.text), c.error) << testing::PrintToString(c.text);
}

// Skipped values follow the reference's more lenient skipping rules: no range or surrogate
// checks, and a comma before a closing bracket is just a missing value.
TEST(Reader, SkipErrorsWithPositions) {
  // clang-format off
  const ErrorCase cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1e400, \"\\ud800\", \"\xff\", {\"a\": [null, {}]}]", "ok"},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(skip_result(c.text), c.error) << testing::PrintToString(c.text);
}

// Non-negative integers that fit in u64 are Unsigned, and negative integers that fit in i64 are
// Negative; anything else is Float. So 2^64 and "-0" become floats, the latter keeping its sign.
// Underflow such as 1e-400 gives a signed zero, and a zero mantissa with a huge exponent gives 0
// instead of a range error.
TEST(Reader, Numbers) {
  using T = Number::Type;
  struct Case {
    std::string_view text;
    T type;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  const Case cases[] = {
      {"0", T::Unsigned, 0, 0, 0},
      {"18446744073709551615", T::Unsigned, 18446744073709551615ULL, 0, 0},
      {"-1", T::Negative, 0, -1, 0},
      {"-9223372036854775808", T::Negative, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"18446744073709551616", T::Float, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", T::Float, 0, 0, -9223372036854775809.0},
      {"-0", T::Float, 0, 0, -0.0},  // as the reference reads it
      {"1500.0", T::Float, 0, 0, 1500.0},
      {"1E2", T::Float, 0, 0, 100.0},
      {"0.1e-2", T::Float, 0, 0, 0.001},
      {"2.2250738585072011e-308", T::Float, 0, 0, 2.2250738585072011e-308},
      {"1e-400", T::Float, 0, 0, 0.0},
      {"-1e-400", T::Float, 0, 0, -0.0},
      {"0e999999999999", T::Float, 0, 0, 0.0},
      {"1e-999999999999", T::Float, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    const auto n = r.read_number();
    ASSERT_TRUE(n.has_value()) << r.error()->text();
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(n->type, c.type);
    // Only the member that matches the reported type is compared.
    if (c.type == T::Unsigned) {
      EXPECT_EQ(n->u, c.u);
    }
    if (c.type == T::Negative) {
      EXPECT_EQ(n->i, c.i);
    }
    if (c.type == T::Float) {
      EXPECT_EQ(n->d, c.d);
      // -0.0 == 0.0 holds, so the sign bit is checked separately to tell them apart.
      EXPECT_EQ(std::signbit(n->d), std::signbit(c.d));
    }
  }
}

TEST(Reader, StringsDecodeEscapesAndKeepRawBytes) {
  Reader r(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "caf)"
           "\xc3\xa9"
           R"(", ""])");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::string> got;
  while (r.next_element()) got.push_back(r.read_string().value_or("?"));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(got,
            (std::vector<std::string>{"a\"\\/\b\f\n\r\t", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                      "caf\xc3\xa9", ""}));
}

TEST(Reader, KeysInOrderWithDuplicatesVisible) {
  Reader r(R"( { "b" : 1 , "a\u0041" : [true, null] , "b" : {"x": "y"} } )");
  ASSERT_TRUE(r.begin_object());
  std::string key;
  std::vector<std::string> keys;
  while (r.next_key(key)) {
    keys.push_back(key);
    ASSERT_TRUE(r.skip_value());
  }
  EXPECT_TRUE(r.finish()) << r.error()->text();
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "aA", "b"}));
}

// The caller's own checks: fail() reports where reading stopped, fail_next() at the next byte.
TEST(Reader, CallerErrorsUseReaderPositions) {
  {
    // fail records the position where reading stopped: after the key, 7 bytes into {"mode". Later
    // calls to fail do not overwrite it, and after a failure peek returns nullopt.
    Reader r("{\"mode\": 5}");
    std::string key;
    ASSERT_TRUE(r.begin_object() && r.next_key(key));
    r.fail("duplicate field `mode`");  // right after the key, before its colon
    EXPECT_EQ(r.error()->text(), "duplicate field `mode` at line 1 column 7");
    r.fail("second");  // the first error sticks
    EXPECT_EQ(r.error()->message, "duplicate field `mode`");
    EXPECT_FALSE(r.peek().has_value());
  }
  {
    // After read_null the position lies past "null", at byte 15, so the type error points at the
    // end of the value.
    Reader r("{\"holdMs\": null}");
    std::string key;
    ASSERT_TRUE(r.begin_object() && r.next_key(key));
    EXPECT_EQ(r.peek(), Kind::Null);
    ASSERT_TRUE(r.read_null());
    r.fail("invalid type: null, expected u32");
    EXPECT_EQ(r.error()->text(), "invalid type: null, expected u32 at line 1 column 15");
  }
  {
    // fail_next counts the next byte as read: peek skipped the two spaces, and the digit 5 is byte
    // 11.
    Reader r("{\"mode\":  5}");
    std::string key;
    ASSERT_TRUE(r.begin_object() && r.next_key(key));
    EXPECT_EQ(r.peek(), Kind::Number);
    r.fail_next("expected value");
    EXPECT_EQ(r.error()->text(), "expected value at line 1 column 11");
  }
  {
    // peek passed the space but did not consume "[", so the column is 12, the byte just before the
    // bracket.
    Reader r("{\"network\": [1]}");
    std::string key;
    ASSERT_TRUE(r.begin_object() && r.next_key(key));
    EXPECT_EQ(r.peek(), Kind::Array);  // not consumed: the error stands before "["
    r.fail("invalid type: sequence, expected a boolean");
    EXPECT_EQ(r.error()->column, 12u);
  }
}

// end_array checks that the array closes after the elements taken. In "[1, 2, 3]" with two taken,
// the third element at byte 8 is reported as trailing characters. In "[1]" with none taken, the 1
// at byte 2 is.
TEST(Reader, EndArrayAfterWantedElements) {
  struct Case {
    std::string_view text;
    int take;
    std::string_view result;
  };
  const Case cases[] = {
      {"[1, 2]", 2, "ok"},
      {"[]", 0, "ok"},
      {"[1, 2, 3]", 2, "trailing characters at line 1 column 8"},
      {"[1,]", 1, "trailing comma at line 1 column 4"},
      {"[1]", 0, "trailing characters at line 1 column 2"},
      {"[1", 1, "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    ASSERT_TRUE(r.begin_array());
    for (int i = 0; i < c.take; ++i) ASSERT_TRUE(r.next_element() && r.skip_value()) << c.text;
    const bool ok = r.end_array() && r.finish();
    EXPECT_EQ(ok ? std::string("ok") : r.error()->text(), c.result) << c.text;
  }
}

TEST(Reader, DeepNestingIsSkippedWithoutRecursion) {
  // skip_value walks a million levels without recursing. An unclosed run reports EOF at the column
  // equal to its length: 1000000 brackets, or 100000 copies of the six-byte {"k":[ giving 600000.
  constexpr std::size_t depth = 1000000;
  const std::string open(depth, '[');
  EXPECT_EQ(skip_result(open + std::string(depth, ']')), "ok");
  EXPECT_EQ(skip_result(open), "EOF while parsing a list at line 1 column 1000000");
  std::string objects;
  for (std::size_t i = 0; i < depth / 10; ++i) objects += "{\"k\":[";
  EXPECT_EQ(skip_result(objects), "EOF while parsing a list at line 1 column 600000");
  // parse_value rejects this depth because it exceeds its default limit of 512 levels, tested
  // below.
  EXPECT_EQ(parse_value(open + std::string(depth, ']')), std::nullopt);
}

// The document holds every value kind, escapes, a surrogate pair, a number beyond u64, raw UTF-8
// and a line break, so the loops below reach each part of the reader.
constexpr std::string_view kDocument =
    "{\"version\":1,\"mode\":\"enforce\",\"list\":[\"a\\n\\u00e9\\ud83d\\ude00\",-12.5e-3,true,"
    "false,null,{},[]],\n \"nested\":{\"x\":[0,18446744073709551616]},\"s\":\"caf\xc3\xa9\"}";

// Every proper prefix must fail through all three paths, and the read error must always carry a
// position.
TEST(Reader, EveryTruncationFailsCleanly) {
  ASSERT_EQ(read_result(kDocument), "ok");
  ASSERT_EQ(skip_result(kDocument), "ok");
  ASSERT_TRUE(parse_value(kDocument).has_value());
  for (std::size_t n = 0; n < kDocument.size(); ++n) {
    const std::string_view cut = kDocument.substr(0, n);
    EXPECT_NE(read_result(cut), "ok") << n;
    EXPECT_NE(read_result(cut).find(" at line "), std::string::npos) << n;
    EXPECT_NE(skip_result(cut), "ok") << n;
    EXPECT_FALSE(parse_value(cut).has_value()) << n;
  }
}

// Each byte is replaced with each of seven awkward characters. A read must then either succeed or
// give a positioned error, while skip_value and parse_value only have to return.
TEST(Reader, EveryByteReplacedNeverCrashes) {
  for (std::size_t n = 0; n < kDocument.size(); ++n) {
    for (char c : {'\0', '"', '\\', ',', '}', ']', '\xff'}) {
      std::string text(kDocument);
      text[n] = c;
      const std::string read = read_result(text);
      EXPECT_TRUE(read == "ok" || read.find(" at line ") != std::string::npos) << read;
      skip_result(text);
      parse_value(text);
    }
  }
}

TEST(DescribeUnexpected, InvalidTypeWording) {
  // The Number fields are type, unsigned, signed and double. Only the field matching the type is
  // read for the wording.
  Number u{Number::Type::Unsigned, 5, 0, 5};
  Number i{Number::Type::Negative, 0, -1, -1};
  // Floats in plain decimal, never with an exponent, and ".0" for every whole number.
  struct FloatCase {
    double d;
    std::string_view text;
  };
  const FloatCase floats[] = {
      {1.5, "floating point `1.5`"},
      {1500, "floating point `1500.0`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {18446744073709551616.0, "floating point `18446744073709552000.0`"},
      {1.5e-7, "floating point `0.00000015`"},
      {-2.5e-3, "floating point `-0.0025`"},
      {-0.0, "floating point `-0.0`"},
  };
  for (const auto& c : floats) {
    Number n{Number::Type::Float, 0, 0, c.d};
    EXPECT_EQ(describe_unexpected(Kind::Number, false, &n, {}), c.text);
  }
  // The bool argument is used only for Kind::Bool, and the string argument only for Kind::String.
  EXPECT_EQ(describe_unexpected(Kind::Null, false, nullptr, {}), "null");
  EXPECT_EQ(describe_unexpected(Kind::Bool, true, nullptr, {}), "boolean `true`");
  EXPECT_EQ(describe_unexpected(Kind::Bool, false, nullptr, {}), "boolean `false`");
  EXPECT_EQ(describe_unexpected(Kind::Number, false, &u, {}), "integer `5`");
  EXPECT_EQ(describe_unexpected(Kind::Number, false, &i, {}), "integer `-1`");
  EXPECT_EQ(describe_unexpected(Kind::Array, false, nullptr, {}), "sequence");
  EXPECT_EQ(describe_unexpected(Kind::Object, false, nullptr, {}), "map");
  struct Case {
    std::string_view s, text;
  };
  const Case strings[] = {
      {"x", "string \"x\""},
      {"a\"b\\c", "string \"a\\\"b\\\\c\""},
      {std::string_view("\0\t\r\n", 4), "string \"\\0\\t\\r\\n\""},
      {"\x1f\x7f", "string \"\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac '/'", "string \"caf\xc3\xa9 \xe2\x82\xac '/'\""},
      {"\xc2\xa0\xe2\x80\x8b", "string \"\\u{a0}\\u{200b}\""},  // no-break space, zero width space
      {"e\xcc\x81", "string \"e\\u{301}\""},                    // combining mark extends a grapheme
  };
  for (const auto& c : strings)
    EXPECT_EQ(describe_unexpected(Kind::String, false, nullptr, c.s), c.text);
}

// The whole text must be one value, with surrounding white space allowed. A byte order mark, a
// comment, a trailing comma, a second value, invalid UTF-8 and truncated literals all give
// nullopt.
TEST(ParseValue, WholeTextsOnly) {
  EXPECT_TRUE(parse_value(" {\"a\": [1, 2.5, \"x\"]} \n").has_value());
  for (std::string_view bad : {"", "1 2", "{} x", "[1,]", "{\"a\":1,}", "\xef\xbb\xbf{}",
                               "\"\xff\"", "/*c*/1", "{\"a\" 1}", "nul"}) {
    EXPECT_FALSE(parse_value(bad).has_value()) << testing::PrintToString(bad);
  }
}

TEST(ParseValue, LastDuplicateKeyCountsInFirstPosition) {
  // The later value replaces the earlier one but keeps the first key's position, so the result is
  // {"a":3,"b":2} and not {"b":2,"a":3}.
  const auto v = parse_value(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(boost::json::serialize(*v), R"({"a":3,"b":2})");
  // Large objects use a hash table in Boost.JSON: the same rule.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"last\"}";
  const auto big = parse_value(text);
  ASSERT_TRUE(big && big->is_object());
  EXPECT_EQ(big->get_object().size(), 40u);
  EXPECT_EQ(big->at("k7").as_string(), "last");
  // k7 is still the eighth key, holding the last value, with 40 keys and no added entry.
  EXPECT_EQ((big->get_object().begin() + 7)->key(), "k7");
}

// Texts beyond the small scratch buffer take their own path through the parser.
TEST(ParseValue, LargeTextsWithEscapes) {
  std::string expected;
  std::string body;
  // Each repetition is 10 escaped bytes that decode to 5 bytes. 40000 repetitions make a string of
  // about 400 KB, well past any small buffer.
  for (int i = 0; i < 40000; ++i) {
    expected += "a\n\"\xC3\xBC";
    body += R"(a\n\"\u00fc)";
  }
  const std::string text = R"({"k":")" + body + R"(","n":[1,2]})";
  const auto v = parse_value(text);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->at("k").as_string(), expected);
  EXPECT_EQ(v->at("n").as_array().size(), 2u);
  // Dropping the final brace, adding a trailing value and cutting the text in half must each fail.
  for (const std::string& bad :
       {text.substr(0, text.size() - 1), text + " x", text.substr(0, text.size() / 2)}) {
    EXPECT_FALSE(parse_value(bad).has_value()) << bad.size();
  }
}

TEST(ParseValue, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit allows 512 nested arrays and rejects 513. The second argument sets the limit
  // instead: depth 3 passes with a limit of 3, and depth 4 fails.
  EXPECT_TRUE(parse_value(nested(512)).has_value());
  EXPECT_FALSE(parse_value(nested(513)).has_value());
  EXPECT_TRUE(parse_value(nested(3), 3).has_value());
  EXPECT_FALSE(parse_value(nested(4), 3).has_value());
}

}  // namespace
}  // namespace mirq::json
