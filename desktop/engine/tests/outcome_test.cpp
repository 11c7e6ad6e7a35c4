/*
 * Checks that Outcome holds either a value or an error. On success it tests true, exposes the
 * value and leaves the error default-constructed. On failure it tests false and its value is
 * empty. The two helpers cover a string error wrapped in Failed and a plain struct error returned
 * directly.
 */
#include "desktop/engine/outcome.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirq::engine::outcome {
namespace {

struct Why {
  int code = 0;
};

Outcome<std::string, std::string> text_or_sentence(bool ok) {
  if (!ok) return Failed{"That did not work."};
  return std::string("the value");
}

Outcome<std::vector<int>, Why> numbers_or_why(bool ok) {
  if (!ok) return Why{7};
  return std::vector<int>{1, 2};
}

TEST(Outcome, AValueOrTheErrorInItsPlace) {
  const auto good = text_or_sentence(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good.value, "the value");
  EXPECT_EQ(good.error, "");
  const auto bad = text_or_sentence(false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.value, std::nullopt);
  EXPECT_EQ(bad.error, "That did not work.");

  const auto listed = numbers_or_why(true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value->size(), 2u);
  const auto why = numbers_or_why(false);
  EXPECT_FALSE(why);
  EXPECT_EQ(why.error.code, 7);
}

}  // namespace
}  // namespace mirq::engine::outcome
