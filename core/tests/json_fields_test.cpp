/*
 * These tests exercise the table-driven field mapping. Each Table lists Field entries that bind
 * JSON keys to struct members, together with a type name for errors, a default factory, and a flag
 * saying whether the array form is accepted. FieldReader fills a struct from those tables: unknown
 * keys are skipped, missing keys keep their defaults, and failures give positioned error texts.
 * The same tables drive the pretty and compact writers, field order included, and
 * replace_non_finite, which puts default values back in place of NaN or infinity.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_text/json_write.hpp"

namespace mirq::json {
namespace {

// The policy file covers u32, u64, lists, enumerations and nesting; this small format covers what
// only the other files use: u16, f64, an object-only table and the non-finite fallback.
enum class Colour { red, green };
// The position in this array is the enum's index: "red" is 0 and "green" is 1, and names are
// matched exactly.
constexpr std::string_view kColourNames[] = {"red", "green"};

struct Inner {
  bool on = true;
  bool operator==(const Inner&) const = default;
};
Inner default_inner() { return {}; }
constexpr Field<Inner> kInnerFields[] = {{"on", &Inner::on}};
// The final true lets Inner be read from an array in field order, as "inner":[false] shows.
// Sample's table passes false, so "[80]" is rejected.
constexpr Table<Inner> kInner{kInnerFields, "struct Inner", default_inner, true};

struct Sample {
  std::uint16_t port = 80;
  double ratio = 0.5;
  std::string name = "n";
  Colour colour = Colour::green;
  Inner inner;
  bool operator==(const Sample&) const = default;
};
Sample default_sample() { return {}; }
// This order is the order the writers emit and the index that field_index returns: colour is 3.
constexpr Field<Sample> kSampleFields[] = {
    {"port", &Sample::port},
    {"ratio", &Sample::ratio},
    {"name", &Sample::name},
    {"colour", enumeration<&Sample::colour>(kColourNames)},
    {"inner", object<&Sample::inner, kInner>()},
};
constexpr Table<Sample> kSample{kSampleFields, "struct Sample", default_sample, false};

struct Read {
  std::optional<Sample> value;
  std::string error;
};
// finish is required after the object so that trailing text fails. On any failure the partly
// filled struct is discarded and only the error text is kept.
Read read(std::string_view text) {
  FieldReader r(text);
  Sample s;
  if (r.read_object(s, kSample) && r.finish()) return {s, {}};
  return {std::nullopt, r.error_text()};
}

TEST(FieldTable, ReadsKnownFieldsAndKeepsDefaultsForTheRest) {
  // An integer is accepted for the f64 ratio. The unknown key "x" is skipped even though its
  // contents would not fit Sample, and port keeps its default of 80.
  Read r = read(R"({"ratio":-3,"x":[{"port":"no"}],"colour":"red","inner":[false]})");
  ASSERT_TRUE(r.value) << r.error;
  Sample expected;
  expected.ratio = -3;
  expected.colour = Colour::red;
  expected.inner.on = false;
  EXPECT_EQ(*r.value, expected);

  r = read(R"({"port":65535,"ratio":1e300,"name":"caf\u00e9"})");
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ(r.value->port, 65535);
  EXPECT_EQ(r.value->ratio, 1e300);
  EXPECT_EQ(r.value->name, "caf\xc3\xa9");
}

TEST(FieldTable, Errors) {
  struct Case {
    std::string_view text, error;
  };
  // The column counts the bytes read up to the end of the offending value: in {"port":65536} the
  // digits end at byte 13. With "name":1,"name":2 the type error on the first value stops reading
  // before the duplicate is reached. For "[80]" the column is 0, because nothing has been consumed
  // when the form is rejected.
  const Case cases[] = {
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":8.0})", "invalid type: floating point `8.0`, expected u16 at line 1 column 11"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {R"({"ratio":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"name":1,"name":2})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a" ,"name" :"b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"colour":"blue"})",
       "unknown variant `blue`, expected `red` or `green` at line 1 column 16"},
      // Only a table that allows it takes the array form; a nested one may.
      {R"([80])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {R"({"inner":{"on":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.text);
    EXPECT_FALSE(r.value) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

// Fields come out in table order. The double 15 is written as 15.0 so it stays a float. Reading
// the pretty text back yields a Sample equal to the original.
TEST(FieldTable, WritersWalkTheTableInOrder) {
  Sample s;
  s.ratio = 15;
  s.name = "a\"b";
  PrettyWriter w;
  write_object_pretty(w, s, kSample);
  EXPECT_EQ(w.out, R"({
  "port": 80,
  "ratio": 15.0,
  "name": "a\"b",
  "colour": "green",
  "inner": {
    "on": true
  }
})");
  EXPECT_EQ(to_compact(object_value(s, kSample)),
            R"({"port":80,"ratio":15.0,"name":"a\"b","colour":"green","inner":{"on":true}})");
  const Read back = read(w.out);
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(*back.value, s);
}

TEST(FieldTable, NonFiniteNumbersAreNullOrTakeTheFallback) {
  Sample s;
  s.ratio = std::numeric_limits<double>::infinity();
  // An infinite ratio is written as null rather than as a number.
  EXPECT_TRUE(object_value(s, kSample).as_object().at("ratio").is_null());
  s.ratio = std::nan("");
  // NaN is replaced with the default's ratio of 0.5, while the finite -7.25 below is left
  // untouched.
  replace_non_finite(s, default_sample(), kSample);
  EXPECT_EQ(s.ratio, 0.5);
  s.ratio = -7.25;
  replace_non_finite(s, default_sample(), kSample);
  EXPECT_EQ(s.ratio, -7.25);
}

// Lookups are case-sensitive. variant_index returns either the index or an error text that lists
// every name, and an empty name is reported as an unknown variant.
TEST(FieldTable, LookupsCompareExactly) {
  EXPECT_EQ(field_index(kSample, "colour"), 3u);
  EXPECT_EQ(field_index(kSample, "Colour"), std::nullopt);
  EXPECT_EQ(variant_index(kColourNames, "green").index, 1u);
  EXPECT_EQ(variant_index(kColourNames, "").error, "unknown variant ``, expected `red` or `green`");
}

}  // namespace
}  // namespace mirq::json
