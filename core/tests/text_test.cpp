/*
 * Checks text::format, which fills each {} in turn with the next argument and leaves extra holes
 * or arguments alone, and text::join, which puts the separator between elements, empty ones
 * included.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirq::text {
namespace {

TEST(Text, Format) {
  EXPECT_EQ(format("{} of {}", {"3", "5"}), "3 of 5");
  EXPECT_EQ(format("no holes", {"x"}), "no holes");
  EXPECT_EQ(format("{}{}", {"a", "b"}), "ab");
  EXPECT_EQ(format("{} and {}", {"one"}), "one and {}");  // holes past the arguments stay
  // In "{{}}" only the inner pair is a hole; the outer braces stay as text around "k".
  EXPECT_EQ(format("{{}}", {"k"}), "{k}");
  EXPECT_EQ(format("", {"x"}), "");
}

TEST(Text, Join) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"Chrome"}, ", "), "Chrome");
  EXPECT_EQ(join(std::vector<std::string>{"Chrome", "", "Edge"}, ", "), "Chrome, , Edge");
  EXPECT_EQ(join(std::vector<std::string_view>{"a", "b"}, "\n\n"), "a\n\nb");
}

}  // namespace
}  // namespace mirq::text
