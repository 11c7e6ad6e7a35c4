/*
 * Checks the ASCII-only text helpers: case mapping and case-insensitive comparison,
 * case-insensitive search from an offset, whitespace trimming and strict unsigned decimal parsing.
 * Each test pins a boundary where non-ASCII bytes must pass through unchanged.
 */
#include "core/ascii.hpp"

#include <gtest/gtest.h>

namespace mirq::ascii {
namespace {

TEST(Ascii, CaseHelpers) {
  EXPECT_EQ(lower("AbC-\xc3\x89"), "abc-\xc3\x89");  // É untouched
  EXPECT_EQ(upper("aBc-\xc3\xa9"), "ABC-\xc3\xa9");
  EXPECT_EQ(lower('Q'), 'q');
  EXPECT_EQ(lower('['), '[');  // just past 'Z'
  EXPECT_EQ(lower('@'), '@');  // just before 'A'
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals("abc", "abcd"));
  // Both strings are two bytes that differ only in the second byte, so folding only A-Z keeps them
  // unequal.
  EXPECT_FALSE(iequals("\xc3\xa9", "\xc3\x89"));
}

TEST(Ascii, Find) {
  struct Case {
    std::string_view hay, needle;
    std::size_t from, at;
  };
  constexpr auto npos = std::string_view::npos;
  const Case cases[] = {
      {"Bearer TOKEN", "token", 0, 7},
      {"abcABC", "abc", 1, 3},
      {"abcABC", "abc", 4, npos},
      {"abc", "", 2, 2},
      {"abc", "", 3, 3},
      {"abc", "", 4, npos},
      {"ab", "abc", 0, npos},
      {"xxAPI_KEY", "api_key", 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ifind(c.hay, c.needle, c.from), c.at) << c.hay << " / " << c.needle;
  }
  EXPECT_TRUE(icontains("Authorization: Basic", "BASIC"));
  EXPECT_FALSE(icontains("Authorization", "basic"));
}

TEST(Ascii, Trim) {
  EXPECT_EQ(trim(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // U+00A0 is not ASCII space
  // NUL bytes are not whitespace, so the three-byte view comes back whole.
  EXPECT_EQ(trim(std::string_view("\0x\0", 3)), std::string_view("\0x\0", 3));
  // trim_spaces strips only the space character, so the tabs stay.
  EXPECT_EQ(trim_spaces(" \tx\t "), "\tx\t");
}

TEST(Ascii, ParseDecimal) {
  EXPECT_EQ(parse_decimal("0"), 0u);
  EXPECT_EQ(parse_decimal("007"), 7u);
  // The largest uint64 is accepted and the next value up is rejected, so overflow is caught on the
  // last digit instead of wrapping.
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_decimal("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_decimal(""), std::nullopt);
  EXPECT_EQ(parse_decimal("+1"), std::nullopt);
  EXPECT_EQ(parse_decimal("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal(" 1"), std::nullopt);
  EXPECT_EQ(parse_decimal("1a"), std::nullopt);
  EXPECT_EQ(parse_decimal("\xd9\xa1"), std::nullopt);  // ARABIC-INDIC DIGIT ONE
}

}  // namespace
}  // namespace mirq::ascii
