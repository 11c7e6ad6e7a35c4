/*
 * Google Test checks of the writer: escaping against fixed cases, double and float layouts at each
 * limit, 20000 random doubles read back bit for bit, and the three layouts on mixed, byte-sorted
 * and 200000-level values.
 */
#include "json_text/json_write.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace mirq::json {
namespace {

TEST(Escape, ShortEscapesControlsAndPassThrough) {
  struct Case {
    std::string_view in, out;
  };
  // The last two cases put a quote at offset 7 of the first word with a control byte in a one-byte
  // tail, and a backslash right after one clean word.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string_view("\0\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
      {"/ \x7f caf\xc3\xa9 \xe2\x82\xac", "/ \x7f caf\xc3\xa9 \xe2\x82\xac"},
      {"\xff\xc3 bad", "\xff\xc3 bad"},  // invalid UTF-8 is copied, not repaired
      // Escapes at every offset of the 8-byte fast path.
      {"0123456\"89abcdef\x1f", "0123456\\\"89abcdef\\u001f"},
      {"01234567\\", "01234567\\\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_inner(c.in), c.out) << c.in;
    std::string quoted;
    write_string(quoted, c.in);
    EXPECT_EQ(quoted, "\"" + std::string(c.out) + "\"");
  }
}

TEST(Escape, AppendsToExistingText) {
  std::string out = "x";
  escape_inner(out, "\n");
  EXPECT_EQ(out, "x\\n");
}

TEST(Floats, DoubleLayout) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Limits traced: 1e15 has kk = 16 and stays plain while 1e16 has kk = 17; 0.00001 has kk = -4
  // and stays plain while 0.000001 has kk = -5 and becomes 1e-6.
  const Case cases[] = {
      {3.5, "3.5"},
      {4.0, "4.0"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e17"},  // 17 digits: past the plain range
      {1234567890123456.0, "1234567890123456.0"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1.234e30, "1.234e30"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
}

TEST(Floats, FloatLayout) {
  struct Case {
    float v;
    std::string_view text;
  };
  // For floats, 1e12f (kk = 13) stays plain and 1e13f does not; 0.000001f (kk = -5) passes kk > -6
  // and 1e-7f does not.
  const Case cases[] = {
      {3.7f, "3.7"},
      {3.5f, "3.5"},
      {4.0f, "4.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  // The double equal to a float keeps all its digits.
  EXPECT_EQ(format_double(static_cast<double>(3.7f)), "3.700000047683716");
}

TEST(Floats, RandomDoublesReadBack) {
  // A fixed seed gives the same bit patterns on each run; infinities and NaNs are skipped since
  // they print as null.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = format_double(v);
    double back = 0;
    // The whole text must parse, and memcmp compares bits, so a lost minus on -0.0 would fail.
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

TEST(Writers, CompactKeepsOrderAndNumberKinds) {
  boost::json::object o;
  o["b"] = 1;
  o["a"] =
      boost::json::array{nullptr, true, false, -5, std::uint64_t{18446744073709551615ULL}, 2.0};
  o["c"] = "x\ty";
  o["d"] = boost::json::object{};
  o["e"] = boost::json::array{};
  // 2.0 keeps ".0" unlike the integer 1, and uint64 max and int64 min cover both integer kinds at
  // their ends.
  EXPECT_EQ(
      to_compact(o),
      R"({"b":1,"a":[null,true,false,-5,18446744073709551615,2.0],"c":"x\ty","d":{},"e":[]})");
  std::string out = "prefix:";
  write_compact(out, boost::json::value(std::int64_t{-9223372036854775807LL - 1}));
  EXPECT_EQ(out, "prefix:-9223372036854775808");
}

TEST(Writers, PrettyLayout) {
  const auto v = parse(R"({"a":1,"list":[1,[],{}],"obj":{"k":"v","n":null},"e":{}})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"k\": \"v\",\n"
            "    \"n\": null\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(to_pretty(parse("[]")), "[]");
  EXPECT_EQ(to_pretty(parse("3.5")), "3.5");
}

TEST(Writers, CanonicalSortsByBytesAtEveryLevel) {
  // Byte order: "" first, "Z" (0x5A) before "a" (0x61), "a" before "aa", and é, whose UTF-8 starts
  // with 0xC3, last; nested objects are sorted too.
  const auto v = parse(R"({"b":{"z":1,"y":[{"q":1,"p":2}]},"a":1,"aa":2,"\u00e9":3,"Z":4,"":5})");
  EXPECT_EQ(to_canonical(v),
            "{\"\":5,\"Z\":4,\"a\":1,\"aa\":2,\"b\":{\"y\":[{\"p\":2,\"q\":1}],\"z\":1},"
            "\"\xc3\xa9\":3}");
  // Escaped names sort by their raw bytes, not by their escaped text.
  const auto w = parse(R"({"\u001f":1,"\n":2,"!":3})");
  // Sorting by escaped text would put "!" first, since '\' is 0x5C.
  EXPECT_EQ(to_canonical(w), R"({"\n":2,"\u001f":1,"!":3})");
}

// Arrays and objects alternating, built by hand (a parser would refuse such depth).
boost::json::value nested(int depth) {
  boost::json::value root = boost::json::array{};
  boost::json::value* cur = &root;
  // Odd i puts an object in an array, even i an array under "k"; at depth 200000 the innermost
  // container is an empty object.
  for (int i = 1; i < depth; ++i) {
    if (cur->is_array()) {
      cur = &cur->get_array().emplace_back(boost::json::object{});
    } else {
      cur = &(cur->get_object()["k"] = boost::json::array{});
    }
  }
  return root;
}

// Takes the value apart one level at a time: its own destructor recurses.
void dismantle(boost::json::value& root) {
  for (;;) {
    boost::json::value child;
    if (root.is_array() && !root.get_array().empty()) {
      // Moving the child out leaves root shallow, so assigning to root frees one level at a time.
      child = std::move(root.get_array().back());
    } else if (root.is_object() && !root.get_object().empty()) {
      child = std::move(root.get_object()["k"]);
    } else {
      break;
    }
    root = std::move(child);
  }
}

TEST(Writers, DeepNestingDoesNotUseTheCallStack) {
  boost::json::value deep = nested(200000);
  const std::string compact = to_compact(deep);
  // 100000 arrays and 100000 objects give 8 bytes per pair, but the innermost object is empty and
  // writes "{}" instead of {"k":}, 4 bytes fewer.
  EXPECT_EQ(compact.size(), 100000u * 8 - 4);  // "[" + "{\"k\":[" per pair, closers alike
  EXPECT_EQ(compact.substr(0, 8), "[{\"k\":[{");
  // Every object has one member, so sorting changes nothing.
  EXPECT_EQ(to_canonical(deep), compact);
  dismantle(deep);

  // Pretty output grows with the square of the depth; a shallower tree shows the layout.
  boost::json::value shallow = nested(3);
  // Depth 3 is array, object, empty array; the empty array stays "[]".
  EXPECT_EQ(to_pretty(shallow), "[\n  {\n    \"k\": []\n  }\n]");
}

}  // namespace
}  // namespace mirq::json
