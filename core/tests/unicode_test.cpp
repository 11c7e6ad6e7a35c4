#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace mirq::unicode {
namespace {

TEST(Unicode, Properties) {
  struct Case {
    char32_t c;
    bool space, alpha, numeric, word;
  };
  // clang-format off
  const Case cases[] = {
      {' ', true, false, false, false},
      {'\t', true, false, false, false},
      {0x85, true, false, false, false},     // NEL
      {0xA0, true, false, false, false},     // no-break space
      {0x3000, true, false, false, false},   // ideographic space
      {0x200B, false, false, false, false},  // zero width space is not White_Space
      {'a', false, true, false, true},
      {0xE9, false, true, false, true},      // é
      {0x4E2D, false, true, false, true},    // 中
      {'7', false, false, true, true},
      {0x0663, false, false, true, true},    // Arabic-Indic three (Nd)
      {0x2166, false, true, true, true},     // Roman numeral seven (Nl, also Alphabetic)
      {0x00BD, false, false, true, false},   // ½ (No): numeric but not a word character
      {0x0301, false, false, false, true},   // combining acute (Mn)
      {'_', false, false, false, true},      // Pc
      {0x203F, false, false, false, true},   // undertie (Pc)
      {0x200D, false, false, false, true},   // zero width joiner (Join_Control)
      {'-', false, false, false, false},
      {0x110000, false, false, false, false},  // beyond Unicode
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_white_space(c.c), c.space);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alpha || c.numeric);
    EXPECT_EQ(is_word_char(c.c), c.word);
  }
}

TEST(Unicode, FullCaseMapping) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // clang-format off
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},       // ß upper is SS
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul", "\xc4\xb0STANBUL"},  // İ lower is i + U+0307
      {"I", "i", "I"},                                              // no Turkish rules
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", "\xce\xa3\xce\x91\xce\xa3"},  // final sigma
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret: beyond the BMP
      {"a\xff" "B", "a\xef\xbf\xbd" "b", "A\xef\xbf\xbd" "B"},       // ill-formed becomes U+FFFD
      {"", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace mirq::unicode
