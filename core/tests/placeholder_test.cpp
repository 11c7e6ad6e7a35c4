/*
 * Tests the placeholder helpers: validation of kind names, parsing a key into its kind and number,
 * scanning text for "{{KEY}}" spans, and formatting a key back into braces. find_placeholders and
 * mask::placeholder_spans are held to one shared table and must agree on every case. The key
 * parser only takes a key that is bare or tightly braced, while the scanner also allows spaces
 * inside the braces, within a bounded window.
 */
#include "core/placeholder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace mirq::placeholder {

// Defined in the span's own namespace so that argument-dependent lookup finds it and gtest prints
// spans readably when a comparison fails.
void PrintTo(const PlaceholderSpan& s, std::ostream* os) {
  *os << "{" << s.start << ", " << s.end << ", " << s.key << "}";
}

namespace {

using Spans = std::vector<PlaceholderSpan>;

TEST(PlaceholderKind, Table) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // A valid kind starts with an uppercase ASCII letter and holds only uppercase letters, digits
  // and underscores. It may contain "__" but may not end with '_'. Lowercase and non-ASCII bytes
  // are refused.
  for (auto c : {Case{"API_KEY", true}, Case{"EMAIL", true}, Case{"A", true}, Case{"A1", true},
                 Case{"A__B", true}, Case{"", false}, Case{"Api_KEY", false}, Case{"_KEY", false},
                 Case{"1KEY", false}, Case{"KEY_", false}, Case{"KEY-X", false},
                 Case{"K\xc3\x89Y", false}, Case{"KEY X", false}}) {
    EXPECT_EQ(is_placeholder_kind(c.text), c.valid) << c.text;
  }
}

TEST(ParseKey, ValidKeysSplitAtLastUnderscore) {
  EXPECT_EQ(parse_placeholder_key("API_KEY_1"), (ParsedKey{"API_KEY", 1}));
  EXPECT_EQ(parse_placeholder_key("{{API_KEY_1}}"), (ParsedKey{"API_KEY", 1}));
  EXPECT_EQ(parse_placeholder_key("A_4294967295"), (ParsedKey{"A", 4294967295u}));
  // The split falls at the last underscore: "X1_2_30" gives kind "X1_2" and number 30.
  EXPECT_EQ(parse_placeholder_key("X1_2_30"), (ParsedKey{"X1_2", 30}));
  // 44 bytes is the longest key accepted; the 45-byte one at the end of the next test is refused.
  const std::string longest = std::string(41, 'K') + "_99";  // 44 bytes
  EXPECT_EQ(parse_placeholder_key(longest), (ParsedKey{std::string(41, 'K'), 99}));
}

TEST(ParseKey, Rejects) {
  // Refused: leading zeros, zero, signs, values past the u32 maximum, missing parts, and any space
  // or unbalanced brace around the key.
  for (std::string_view text : {"api_KEY_1",
                                "API_KEY_01",
                                "API_KEY_0",
                                "_1",
                                "API_KEY_",
                                "API__1",
                                "API_KEY_+1",
                                "API_KEY_-1",
                                "API_KEY_4294967296",
                                "API_KEY_99999999999999999999999",
                                "APIKEY1",
                                "",
                                "{{ API_KEY_1}}",
                                "{{API_KEY_1 }}",
                                " API_KEY_1",
                                "{{API_KEY_1",
                                "API_KEY_1}}",
                                "{{API_KEY_1}}}",
                                "API_KEY_1a",
                                "{{}}"}) {
    EXPECT_EQ(parse_placeholder_key(text), std::nullopt) << text;
  }
  EXPECT_EQ(parse_placeholder_key(std::string(42, 'K') + "_99"), std::nullopt);  // 45 bytes
}

TEST(FindPlaceholders, Table) {
  const std::string key44 = std::string(41, 'K') + "_99";
  struct Case {
    std::string text;
    Spans spans;
  };
  // Up to 50 bytes, braces included, are accepted. Two spaces before key44 make 51 bytes and that
  // case is rejected. Tabs are not allowed as padding, and an unclosed opener is skipped in favour
  // of a later complete one.
  const Case cases[] = {
      {"{{API_KEY_1}}", {{0, 13, "API_KEY_1"}}},
      {"{{ API_KEY_1 }}", {{0, 15, "API_KEY_1"}}},
      {"{{   API_KEY_1}}", {{0, 16, "API_KEY_1"}}},
      {"see {{EMAIL_2}} and {{PHONE_3}}.", {{4, 15, "EMAIL_2"}, {20, 31, "PHONE_3"}}},
      {"{{API_KEY_1}}}", {{0, 13, "API_KEY_1"}}},
      {"{{{API_KEY_1}}", {{1, 14, "API_KEY_1"}}},
      {"{{A_1 {{B_2}}", {{6, 13, "B_2"}}},
      {"{{\tAPI_KEY_1}}", {}},
      {"{{api_KEY_1}}", {}},
      {"{{API_KEY_01}}", {}},
      {"{{API_KEY_0}}", {}},
      {"{{_1}}", {}},
      {"{{API_KEY_}}", {}},
      {"{{API__1}}", {}},
      {"{{API_KEY_+1}}", {}},
      {"{{API_KEY_4294967296}}", {}},
      {"{{API_KEY_4294967295}}", {{0, 22, "API_KEY_4294967295"}}},
      {"{{API_KEY_1", {}},
      {"{{", {}},
      {"}}{{", {}},
      {"", {}},
      {"{{" + key44 + "}}", {{0, 48, key44}}},
      {"{{ " + key44 + " }}", {{0, 50, key44}}},
      {"{{  " + key44 + " }}", {}},
      {"{{" + std::string(42, 'K') + "_99}}", {}},
      // The window's end moves back to a character start: the closing braces would end at 51.
      {"{{ \xc3\xa9" + std::string(43, ' ') + "}}", {}},
      {"x{{A_1}}\xc3\xa9{{B_2}}", {{1, 8, "A_1"}, {10, 17, "B_2"}}},
      // Stray continuation bytes after the braces, fewer and more than the window holds.
      {"{{EMAIL_1}}" + std::string(39, '\x8d'), {{0, 11, "EMAIL_1"}}},
      {"{{EMAIL_1}}" + std::string(40, '\x8d'), {{0, 11, "EMAIL_1"}}},
      {"{{ EMAIL_1 }}" + std::string(90, '\xbf') + "{{A_1}}",
       {{0, 13, "EMAIL_1"}, {103, 110, "A_1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_placeholders(c.text), c.spans) << c.text;
    EXPECT_EQ(mask::placeholder_spans(c.text), c.spans) << c.text;
  }
}

TEST(FormatPlaceholder, WrapsWithoutTesting) {
  EXPECT_EQ(format_placeholder("API_KEY_1"), "{{API_KEY_1}}");
  // No validation takes place: any text is wrapped, even one that is not a key.
  EXPECT_EQ(format_placeholder("not a key"), "{{not a key}}");
  const std::string formatted = format_placeholder("EMAIL_7");
  // A valid key's formatted form is found again as a single span covering all 11 bytes.
  EXPECT_EQ(find_placeholders(formatted), (Spans{{0, 11, "EMAIL_7"}}));
}

}  // namespace
}  // namespace mirq::placeholder
