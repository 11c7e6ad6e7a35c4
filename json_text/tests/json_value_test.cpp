/*
 * Checks that string_array keeps order, duplicates and empty texts, and stores UTF-8 and quotes
 * raw for the writer to escape.
 */
#include "json_text/json_value.hpp"

#include <gtest/gtest.h>

#include "json_text/json_write.hpp"

namespace mirq::json {
namespace {

TEST(StringArray, TextsInTheirOrder) {
  EXPECT_EQ(to_compact(string_array({})), "[]");
  EXPECT_EQ(to_compact(string_array({"b", "a", "b", ""})), R"(["b","a","b",""])");
  const boost::json::array a = string_array({"caf\xc3\xa9", "x\"y"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].as_string(), "caf\xc3\xa9");
  EXPECT_EQ(a[1].as_string(), "x\"y");
}

}  // namespace
}  // namespace mirq::json
