/*
 * Checks that the install-state record survives a round trip between the InstallState struct and
 * its JSON text, and tests the file reader built on it. full_state fills every field, so the
 * pretty writer's exact layout can be pinned down. The parser must accept any subset of keys and
 * refuse duplicates, wrong types, trailing text and bytes that are not UTF-8. The reader gives no
 * state for a missing file, a truncated one, a FIFO and a folder.
 */
#include "desktop/stores/install_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/testing/test_env.hpp"

namespace mirq::stores::install_state {
namespace {

using testing::TempDir;

// Every field is set, including a gateway with a previous URL and one added env name, so the
// written form shows every key.
InstallState full_state() {
  InstallState s;
  s.version = 1;
  s.created = {"/hooks", "/hooks/PreToolUse", "/env"};
  s.gateway = GatewayState{
      "http://127.0.0.1:47821/t/ab", "https://proxy.example.com", {"DISABLE_BUG_COMMAND"}};
  s.denyEnabled = true;
  s.denyRules = {"Read(~/.ssh/**)"};
  return s;
}

TEST(InstallState, WrittenFormReadsBack) {
  const InstallState s = full_state();
  EXPECT_EQ(install_state_to_pretty(s), R"j({
  "version": 1,
  "created": [
    "/hooks",
    "/hooks/PreToolUse",
    "/env"
  ],
  "gateway": {
    "url": "http://127.0.0.1:47821/t/ab",
    "previous": "https://proxy.example.com",
    "addedEnv": [
      "DISABLE_BUG_COMMAND"
    ]
  },
  "denyEnabled": true,
  "denyRules": [
    "Read(~/.ssh/**)"
  ]
})j");
  // Reading the written text back must give an equal struct, which shows that writer and parser
  // agree on every key.
  EXPECT_EQ(install_state_from_text(install_state_to_pretty(s)), s);

  InstallState bare;
  bare.version = 1;
  bare.gateway = GatewayState{"u", std::nullopt, {}};
  EXPECT_EQ(install_state_from_text(install_state_to_pretty(bare)), bare);
  // With the gateway reset, the writer still writes the key as null, and reading that back
  // restores the empty optional.
  bare.gateway.reset();
  EXPECT_NE(install_state_to_pretty(bare).find("\"gateway\": null"), std::string::npos);
  EXPECT_EQ(install_state_from_text(install_state_to_pretty(bare)), bare);
}

TEST(InstallState, EveryKeyIsOptional) {
  const std::optional<InstallState> empty = install_state_from_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, InstallState{});  // version 0, no lists, no gateway, deny off

  // The unknown "later" key and a top-level "previous" outside the gateway record are skipped
  // rather than refused.
  const auto partial =
      install_state_from_text(R"({"gateway":{"url":"x"},"later":[1,{"a":2}],"previous":3})");
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->gateway);
  EXPECT_EQ(partial->gateway->url, "x");
  EXPECT_FALSE(partial->gateway->previous);
  EXPECT_TRUE(partial->gateway->addedEnv.empty());

  const auto nulls = install_state_from_text(R"({"gateway":{"url":"x","previous":null}})");
  ASSERT_TRUE(nulls && nulls->gateway);
  EXPECT_FALSE(nulls->gateway->previous);
}

TEST(InstallState, MalformedTextIsNoState) {
  const char* bad[] = {
      "",
      "[1, [], 3]",  // array form, but `gateway` is not an object
      "null",
      R"({"version":1,"version":1})",  // a key twice
      R"({"denyEnabled":"yes"})",      // wrong type
      R"({"version":-1})",             // out of range
      R"({"created":["/hooks",2]})",
      R"({"gateway":{"url":"x","url":"y"}})",  // twice inside the gateway record
      R"({"gateway":{"previous":7}})",
      R"({} x)",                   // trailing text
      "{\"created\":[\"\xff\"]}",  // not UTF-8
  };
  for (const char* text : bad) EXPECT_FALSE(install_state_from_text(text)) << text;
}

TEST(InstallState, FileReader) {
  TempDir dir;
  const std::string path = dir.str("install-state.json");
  EXPECT_FALSE(read_install_state(path));  // missing

  testing::write_file(path, install_state_to_pretty(full_state()));
  EXPECT_EQ(read_install_state(path), full_state());

  // An unterminated object reads as no state, not as a partial one.
  testing::write_file(path, "{\"version\": 1");
  EXPECT_FALSE(read_install_state(path));

  // A FIFO in its place would block a plain read forever.
  const std::string fifo = dir.str("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The call returns at all, so the reader did not block on the FIFO.
  EXPECT_FALSE(read_install_state(fifo));
  EXPECT_FALSE(read_install_state(dir.str()));  // a folder
}

}  // namespace
}  // namespace mirq::stores::install_state
