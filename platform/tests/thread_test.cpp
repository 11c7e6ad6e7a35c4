/*
 * Checks that short_thread_name cuts names to 15 bytes without splitting a UTF-8 character, and
 * leaves shorter and empty names whole.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

namespace mirq::platform {
namespace {

TEST(ThreadName, CutTo15BytesOnACharacterBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"mirq-vault-writer", "mirq-vault-writ"},
      {"mirq-status", "mirq-status"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},  // "é" would straddle byte 15
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(short_thread_name(in), want) << in;
  // The 17-byte name is shortened before the system sees it.
  EXPECT_TRUE(set_current_thread_name("mirq-vault-writer"));
}

}  // namespace
}  // namespace mirq::platform
