#include "core/text.hpp"

#include <gtest/gtest.h>

namespace mirq::text {
namespace {

TEST(Text, Format) {
  EXPECT_EQ(format("{} of {}", {"3", "5"}), "3 of 5");
  EXPECT_EQ(format("no holes", {"x"}), "no holes");
  EXPECT_EQ(format("{}{}", {"a", "b"}), "ab");
  EXPECT_EQ(format("{} and {}", {"one"}), "one and {}");  // holes past the arguments stay
  EXPECT_EQ(format("{{}}", {"k"}), "{k}");
  EXPECT_EQ(format("", {"x"}), "");
}

}  // namespace
}  // namespace mirq::text
