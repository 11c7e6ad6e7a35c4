/*
 * Exercises the UTF-8 helpers with gtest. Each case in the first table is decoded both forwards
 * and backwards and must give the same scalars. Its expected list is then re-encoded to check
 * lossy, and also checked against scalar_count and is_valid. The other tests pin down boundary
 * search, the encoding of edge scalars, and skipping by scalar count. The long-run test uses ASCII
 * runs longer than eight bytes, so ascii_run's word-at-a-time loop is exercised too.
 */
#include "json_text/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace mirq::utf8 {
namespace {

// Ends only because decode moves pos forward by at least one byte whenever pos < size.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode(s, pos));
  return out;
}

// Inserts at the front so the result has the same order as decode_all, and the two can be compared
// directly.
std::vector<char32_t> decode_all_backwards(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = s.size(); pos > 0;) out.insert(out.begin(), decode_before(s, pos));
  return out;
}

constexpr char32_t R = kReplacement;

// Ill-formed input follows the maximal-subpart rule (Unicode ch. 3, WHATWG decoder).
TEST(Utf8, DecodesWellFormedAndReplacesMaximalSubparts) {
  struct Case {
    std::string_view in;
    std::vector<char32_t> out;
  };
  // clang-format off
  const Case cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xef\xbf\xbd", {0xFFFD}},  // a real U+FFFD
      {"\xf4\x8f\xbf\xbf", {0x10FFFF}},
      {"\x80", {R}},
      {"\xbf\xbf", {R, R}},
      {"\xc0\xaf", {R, R}},                  // overlong lead bytes are never valid
      {"\xc1\xbf", {R, R}},
      {"\xe0\x80\xaf", {R, R, R}},           // E0 needs A0..BF next
      {"\xed\xa0\x80", {R, R, R}},           // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", {R, R, R, R}},    // F0 needs 90..BF next
      {"\xf4\x90\x80\x80", {R, R, R, R}},    // above U+10FFFF
      {"\xf5\x80", {R, R}},
      {"\xff", {R}},
      {"\xe2\x82", {R}},                     // truncated: one subpart
      {"\xe2\x82x", {R, 'x'}},
      {"\xf0\x9f\x98", {R}},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", {R, 0x1F600}},
      {"\xc3\xc3\xa9", {R, 0xE9}},
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", {R, R, R, R, 'A'}},  // the Unicode example
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.in), c.out) << testing::PrintToString(c.in);
    // Both directions must agree, so decode_before has to find the same maximal subparts that
    // decode finds.
    EXPECT_EQ(decode_all_backwards(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(scalar_count(c.in), c.out.size());
    std::string expected_lossy;
    // Encoding R gives EF BF BD, the same bytes lossy writes for each ill-formed subpart.
    for (char32_t cp : c.out) encode(expected_lossy, cp);
    EXPECT_EQ(lossy(c.in), expected_lossy);
    // A real U+FFFD in the input decodes to 0xFFFD like a replacement does, so that one case is
    // exempted and counted as valid.
    const bool valid =
        std::find(c.out.begin(), c.out.end(), R) == c.out.end() || c.in == "\xef\xbf\xbd";
    EXPECT_EQ(is_valid(c.in), valid) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeBeforeStopsAtPosition) {
  // pos inside a sequence: only the bytes before pos count.
  const std::string_view s = "a\xe2\x82\xac";
  // The head "a E2 82" ends in a truncated subpart. Its lead is found at 1, decode_at takes two
  // bytes and ends exactly at 3, so the result is R and pos becomes 1.
  std::size_t pos = 3;
  EXPECT_EQ(decode_before(s, pos), R);
  EXPECT_EQ(pos, 1u);
  pos = 0;
  EXPECT_EQ(decode_before(s, pos), R);
  EXPECT_EQ(pos, 0u);
  pos = 99;  // clamped to the end
  EXPECT_EQ(decode_before(s, pos), 0x20ACu);
  EXPECT_EQ(pos, 1u);
  pos = 4;
  // At the end, decode returns R and leaves pos unchanged.
  EXPECT_EQ(decode(s, pos), R);  // at the end: nothing to read
  EXPECT_EQ(pos, 4u);
}

TEST(Utf8, Encode) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  // The NUL case needs an explicit length, because the view of a plain "\0" literal would be
  // empty.
  for (auto c : {Case{0, std::string_view("\0", 1)}, Case{0x7F, "\x7f"}, Case{0x80, "\xc2\x80"},
                 Case{0x7FF, "\xdf\xbf"}, Case{0x800, "\xe0\xa0\x80"}, Case{0xFFFF, "\xef\xbf\xbf"},
                 Case{0x10000, "\xf0\x90\x80\x80"}, Case{0x10FFFF, "\xf4\x8f\xbf\xbf"},
                 Case{0xD800, "\xef\xbf\xbd"}, Case{0x110000, "\xef\xbf\xbd"}}) {
    std::string out;
    encode(out, c.cp);
    EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.cp);
  }
}

TEST(Utf8, Boundaries) {
  const std::string_view s = "a\xc3\xa9\xe2\x82\xac";  // a, é (1..2), € (3..5)
  // Indexed by byte offset 0..6. Offsets 2, 4 and 5 hold continuation bytes.
  const bool boundary[] = {true, true, false, true, false, false, true};
  for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(is_boundary(s, i), boundary[i]) << i;
  EXPECT_FALSE(is_boundary(s, 7));
  EXPECT_EQ(floor_boundary(s, 2), 1u);
  EXPECT_EQ(floor_boundary(s, 5), 3u);
  EXPECT_EQ(floor_boundary(s, 100), 6u);
  EXPECT_EQ(ceil_boundary(s, 2), 3u);
  EXPECT_EQ(ceil_boundary(s, 4), 6u);
  EXPECT_EQ(ceil_boundary(s, 100), 6u);
  // Stray continuation bytes at the edges: never outside the view.
  const std::string_view stray = "\x80\x80";
  EXPECT_EQ(floor_boundary(stray, 1), 0u);
  EXPECT_EQ(ceil_boundary(stray, 1), 2u);
}

TEST(Utf8, AdvanceChars) {
  const std::string_view s = "a\xc3\xa9\xff\xe2\x82\xac";
  // The FF byte counts as one scalar of one byte. The text has only four scalars, so n = 5 stays
  // at 7.
  const std::size_t expected[] = {0, 1, 3, 4, 7, 7};
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(advance_chars(s, n), expected[n]) << n;
}

TEST(Utf8, LongAsciiRunsAroundMultibyte) {
  // 37 bytes is four full words plus a five-byte tail, and 19 is two words plus three.
  const std::string text = std::string(37, 'x') + "\xc3\xa9" + std::string(19, 'y') + "\xff";
  EXPECT_EQ(scalar_count(text), 37u + 1 + 19 + 1);
  EXPECT_FALSE(is_valid(text));
  EXPECT_TRUE(is_valid(text.substr(0, text.size() - 1)));
  EXPECT_EQ(lossy(text), text.substr(0, text.size() - 1) + "\xef\xbf\xbd");
}

}  // namespace
}  // namespace mirq::utf8
