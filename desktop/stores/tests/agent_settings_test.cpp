#include "desktop/stores/agent_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "desktop/stores/install_state.hpp"
#include "desktop/testing/agent_folders.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/json_write.hpp"

namespace mirq::stores::agent_settings {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using Folders = testing::AgentFolders;

// ---- reading Claude Code's settings

TEST(ReadJsonObjectFile, EmptyFormsAndByteOrderMark) {
  TempDir dir;
  const std::string path = dir.str("settings.json");
  struct Case {
    const char* bytes;
    const char* compact;  // the object read
  };
  const Case cases[] = {
      {"", "{}"},
      {" \t\r\n", "{}"},
      {"\xEF\xBB\xBF", "{}"},
      {"\xEF\xBB\xBF \n", "{}"},
      {"\xEF\xBB\xBF{\"b\":1,\"a\":{\"z\":true,\"y\":null}}",
       "{\"b\":1,\"a\":{\"z\":true,\"y\":null}}"},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    const JsonObjectRead read = read_json_object_file(path);
    ASSERT_TRUE(read.object) << c.bytes << ": " << read.error;
    EXPECT_EQ(mirq::json::to_compact(*read.object), c.compact) << c.bytes;
  }
  const JsonObjectRead missing = read_json_object_file(dir.str("nothing.json"));
  ASSERT_TRUE(missing.object);
  EXPECT_TRUE(missing.object->empty());
}

TEST(ReadJsonObjectFile, RefusalsNameThePathNeverTheContent) {
  TempDir dir;
  const std::string path = dir.str("settings.json");
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"[1,2]", path + " isn't a JSON object \u2014 Mirq won't touch it."},
      {"\"" + key + "\"", path + " isn't a JSON object \u2014 Mirq won't touch it."},
      {"{\"env\":{\"ANTHROPIC_API_KEY\":\"" + key + "\",}}",
       path + " isn't valid JSON (key must be a string at line 1 column " +
           std::to_string(32 + key.size()) +
           "). Fix or move it, then try again \u2014 Mirq won't overwrite it."},
      {"{\"k\":" + key + "}", path + " isn't valid JSON (expected value at line 1 column 6). Fix "
                                     "or move it, then try again \u2014 Mirq won't overwrite it."},
      {"{\"k\":\"\xFF" + key + "\"}",
       path + " isn't valid JSON (invalid unicode code point). Fix "
              "or move it, then try again \u2014 Mirq won't overwrite it."},
      {std::string(600, '[') + std::string(600, ']'),
       path + " isn't valid JSON (recursion limit exceeded). Fix or move it, then try again \u2014 "
              "Mirq won't overwrite it."},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    const JsonObjectRead read = read_json_object_file(path);
    EXPECT_FALSE(read.object);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.error.find("QQQQ"), std::string::npos);
  }
}

TEST(ReadJsonObjectFile, FolderAndFifoAreUnreadableWithoutBlocking) {
  TempDir dir;
  const std::string folder = dir.str("settings.json");
  std::filesystem::create_directory(folder);
  EXPECT_EQ(read_json_object_file(folder).error, "Can't read " + folder + ": Is a directory");

  const std::string fifo = dir.str("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_json_object_file(fifo).error, "Can't read " + fifo + ": not a regular file");
}

// ---- whose hooks

TEST(HooksHaveOurs, OnlyAGroupWithAMirqHookCommandCounts) {
  struct Case {
    const char* settings;
    bool ours;
  };
  const Case cases[] = {
      {R"({"hooks":{"Whatever":[{"matcher":"*","hooks":[{"type":"command",)"
       R"("command":"\"/home/u/.local/share/Mirq/bin/mirq-hook\" PreToolUse"}]}]}})",
       true},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"other"}]},)"
       R"({"hooks":[1,{"command":"mirq-hook Stop"}]}]}})",
       true},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/opt/Mirq/bin/MIRQ-HOOK PreToolUse"}]}]}})",
       false},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"mirq hook --mirq"}]}]}})", false},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":["mirq-hook"]}]}]}})", false},
      {R"({"hooks":{"PreToolUse":[{"hooks":{"a":{"command":"mirq-hook"}}}]}})", false},
      {R"({"hooks":{"PreToolUse":{"hooks":[{"command":"mirq-hook"}]}}})", false},
      {R"({"hooks":{"PreToolUse":[{"command":"mirq-hook"}]}})", false},
      {R"({"hooks":[{"hooks":[{"command":"mirq-hook"}]}]})", false},
      {R"({"env":{"X":"mirq-hook"}})", false},
  };
  for (const Case& c : cases) {
    const boost::json::value v = boost::json::parse(c.settings);
    EXPECT_EQ(hooks_have_ours(v.as_object()), c.ours) << c.settings;
  }
}

TEST(AgentSettingsFlags, FromTheSettingsAndTheInstallState) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  const std::string token(64, 'f');
  // The gateway runs at 47822; it was at 47821 when the settings were written.
  const std::string ours = "http://127.0.0.1:47822/t/" + token;
  const std::string old = "http://127.0.0.1:47821/t/" + token;
  stores::install_state::InstallState proxied;
  proxied.gateway = stores::install_state::GatewayState{"https://proxy.example.com/a", {}, {}};
  stores::install_state::InstallState recorded_old;
  recorded_old.gateway = stores::install_state::GatewayState{old, {}, {}};
  stores::install_state::InstallState deny;
  deny.denyEnabled = true;
  struct Case {
    std::string settings;
    std::optional<stores::install_state::InstallState> state;
    bool hooks, gateway, moved, deny_rules;
  };
  const auto env = [](const std::string& url) {
    return R"({"env":{"ANTHROPIC_BASE_URL":)" + url + "}}";
  };
  const auto quoted = [](const std::string& url) { return "\"" + url + "\""; };
  const Case cases[] = {
      {"", {}, false, false, false, false},
      {env(quoted(ours)), {}, false, true, false, false},
      {env(quoted("http://localhost:47822/t/" + token + "/")), {}, false, true, false, false},
      // Our token at a port the gateway does not serve, recorded or not.
      {env(quoted(old)), {}, false, false, true, false},
      {env(quoted(old)), recorded_old, false, false, true, false},
      {env(quoted("http://localhost:47821/t/" + token)), {}, false, false, true, false},
      // Another token: a gateway URL of any port still counts.
      {env(R"("http://127.0.0.1:5000/t/abc")"), {}, false, true, false, false},
      {env(R"("http://localhost:47821/t/abc")"), {}, false, true, false, false},
      {env(R"("http://example.com:47821/t/abc")"), {}, false, false, false, false},
      {env(R"("http://127.0.0.1:47821/t/")"), {}, false, false, false, false},
      {env("47821"), {}, false, false, false, false},
      {env(R"("https://proxy.example.com/a")"), proxied, false, true, false, false},
      {env(R"("https://proxy.example.com/a/")"), proxied, false, false, false, false},
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"mirq-hook Stop"}]}]}})", deny, true, false, false,
       true},
      {R"([{"hooks":{"Stop":[{"hooks":[{"command":"mirq-hook Stop"}]}]}}])", deny, false, false,
       false, true},
      {R"({"env":{"ANTHROPIC_API_KEY":")" + key +
           R"("},"hooks":{"Stop":[{"hooks":[{"command":"mirq-hook"}]}]})",
       {},
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    Folders f;
    f.settings(c.settings);
    if (c.state) f.install_state(*c.state);
    const AgentFlags flags = agent_settings_flags(ours);
    EXPECT_EQ(flags.hooks_installed, c.hooks) << c.settings;
    EXPECT_EQ(flags.gateway_configured, c.gateway) << c.settings;
    EXPECT_EQ(flags.gateway_moved, c.moved) << c.settings;
    EXPECT_EQ(flags.deny_rules_installed, c.deny_rules) << c.settings;
  }
  // Without the gateway's own URL nothing counts as moved.
  Folders f;
  f.settings(env(quoted(old)));
  EXPECT_TRUE(agent_settings_flags("").gateway_configured);
  EXPECT_FALSE(agent_settings_flags("").gateway_moved);
}

TEST(ProbeHooks, ReportsBothPathsAndWhatIsThere) {
  Folders f;
  f.settings(R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"mirq-hook PreToolUse"}]}]}})");
  HooksProbe p = probe_hooks();
  EXPECT_EQ(mirq::json::to_compact(serialize_hooks_probe(p)),
            R"({"settingsPath":")" + f.dir.str("claude-settings.json") + R"(","hookPath":")" +
                f.dir.str("data/bin/mirq-hook") + R"(","installed":true,"hookReady":false})");
  // Ready only as an executable regular file; the reason says what is wrong otherwise.
  const std::string hook = f.dir.str("data/bin/mirq-hook");
  EXPECT_EQ(hook_program_problem(), "is missing");
  std::filesystem::create_directories(hook);
  EXPECT_EQ(hook_program_problem(), "is not a file");
  std::filesystem::remove(hook);
  write_file(hook, "#!/bin/sh\n");
  ::chmod(hook.c_str(), 0644);
  EXPECT_FALSE(probe_hooks().hookReady);
  EXPECT_EQ(hook_program_problem(), "is not executable");
  ::chmod(hook.c_str(), 0755);
  EXPECT_TRUE(probe_hooks().hookReady);
  EXPECT_TRUE(hook_ready());
  EXPECT_EQ(hook_program_problem(), std::nullopt);
}

}  // namespace
}  // namespace mirq::stores::agent_settings
