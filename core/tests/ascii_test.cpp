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

}  // namespace
}  // namespace mirq::ascii
