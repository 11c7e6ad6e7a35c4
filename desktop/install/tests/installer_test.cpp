// The installer of Claude Code's settings: deny rules, fingerprints, the diff, the JSON edit with
// its refusals and pruning, the apply with backups and install state, and exact removal.
#include "desktop/install/installer.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "desktop/stores/gateway_config.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/json_write.hpp"

namespace mirq::install::installer {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using stores::install_state::InstallState;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Exercises the installer's edits to a settings file through its public functions. Pure helpers
// (deny-rule paths, rule lists, fingerprints, hook commands, option parsing, line diffs) are
// called directly. The Installer fixture points the data, config and settings locations at a fresh
// temporary folder through environment variables, so preview and apply run against real files.
// Most fixture tests preview first and pass the preview's fingerprint to apply, then inspect the
// written settings, the install state, the backups beside the settings file and file modes. kToken
// and kPort build kUrl, the value the gateway option is expected to write.
const std::string kToken(64, 'a');
constexpr std::uint16_t kPort = 47999;
// Built from kPort and kToken so it matches the gateway.json that SetUp writes, which is where the
// installer takes the port and token from.
const std::string kUrl = "http://127.0.0.1:47999/t/" + kToken;

// Each test gets its own temporary folder, and every path the installer reads or writes resolves
// inside it through the environment variables below.
class Installer : public ::testing::Test {
 protected:
  TempDir dir;
  // Members initialize in declaration order, so dir must stay declared above these ScopedEnv
  // members, whose values call dir.str.
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude/settings.json")};
  // The same path that MIRQ_CLAUDE_SETTINGS names, so the tests read exactly what the installer
  // wrote.
  std::string settings = dir.str("claude/settings.json");
  // The install state is expected under the data folder, which lets tests read it back or delete
  // it to simulate having no state.
  std::string state_path = dir.str("data/install-state.json");

  // The folders are made before any test writes to them. gateway.json supplies kPort and kToken
  // plus a default upstream; later tests check that this upstream gets replaced by a user's
  // previous endpoint.
  void SetUp() override {
    fs::create_directories(dir.str("data"));
    fs::create_directories(dir.str("claude"));
    fs::create_directories(dir.str("config"));
    write_file(dir.str("data/gateway.json"),
               stores::gateway_config::to_text({kPort, kToken, "https://api.anthropic.com"}));
  }

  // Preview, then apply with the preview's fingerprint.
  ApplyResult install(InstallOptions o) {
    // On a failed preview, EXPECT_TRUE records the failure and the preview's error comes back in
    // an ApplyResult with no backup. Callers that assert on .backup therefore stop with that
    // message.
    PreviewResult p = preview_install(o);
    EXPECT_TRUE(p.preview) << p.error;
    if (!p.preview) return {std::nullopt, p.error};
    return apply_install(o, p.preview->fingerprint);
  }
  // Only called after a successful write: as_object would throw on a file whose root isn't an
  // object.
  json::object settings_object() { return json::parse(read_file(settings)).as_object(); }
  std::optional<InstallState> state() {
    return stores::install_state::read_install_state(state_path);
  }
  // Backups share the "settings.json.bak-" prefix. Filtering on it keeps the settings file and any
  // other entry in the folder out of the count.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const std::string& n : testing::names_in(dir.str("claude"))) {
      if (n.starts_with("settings.json.bak-")) out.push_back(n);
    }
    return out;
  }
};

// Field order is hooks, gateway, denyRules. kAll installs everything; kNone asks for nothing,
// which the apply treats as removing what is ours.
constexpr InstallOptions kAll{true, true, true};
constexpr InstallOptions kNone{false, false, false};

TEST(DenyRulePath, Patterns) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Secrets\\", "//c/Secrets/"},
      {"C:\\Users\\me\\.ssh", "//c/Users/me/.ssh"},
      {"/etc/passwd", "//etc/passwd"},
      {"~/.aws", "~/.aws"},
      {"//server/share", "//server/share"},
      {"id_rsa", "//**/id_rsa"},
      {"  .env ", "//**/.env"},
      {"*.pem", "//**/*.pem"},
      {"**/.env", "//**/.env"},
      {"secrets/*.pem", "secrets/*.pem"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/", std::nullopt},
      {"\\", std::nullopt},
  };
  // The streamed pattern names the failing case.
  for (const auto& [pattern, want] : cases) EXPECT_EQ(deny_rule_path(pattern), want) << pattern;
}

// Repeats drop only within one kind: ".env" gives one Read rule, yet still an Edit rule. "/"
// yields nothing. The host " Evil.Example.COM. " is trimmed, lower-cased and loses its trailing
// dot, then gains a "*." sibling. An IP, an existing wildcard and a bracketed IPv6 get no sibling.
// "host/path", "" and "a b" are dropped.
TEST(DenyRulesFor, PathsAndHostsWithoutRepeats) {
  mirq::Policy p;
  p.filesystem.blockedRead = {".env", ".env", "/", "~/.ssh"};
  p.filesystem.blockedWrite = {".env"};
  p.network.blocked = {
      " Evil.Example.COM. ", "10.0.0.1", "*.tracker.io", "host/path", "", "a b", "[::1]"};
  EXPECT_EQ(
      deny_rules_for(p),
      (std::vector<std::string>{"Read(//**/.env)", "Read(~/.ssh)", "Edit(//**/.env)",
                                "WebFetch(domain:evil.example.com)",
                                "WebFetch(domain:*.evil.example.com)", "WebFetch(domain:10.0.0.1)",
                                "WebFetch(domain:*.tracker.io)", "WebFetch(domain:[::1])"}));
}

// A missing file fingerprints like empty bytes, so a preview of a missing file matches an apply
// that still finds none. A byte-order mark changes the fingerprint, because hashing runs over raw
// bytes, not the parsed text.
TEST(Fingerprint, FnvOverTheRawBytes) {
  EXPECT_EQ(fingerprint_bytes(""), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_bytes("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(file_fingerprint("/nonexistent/settings.json"), "cbf29ce484222325");
  EXPECT_NE(fingerprint_bytes("\xEF\xBB\xBF{}"), fingerprint_bytes("{}"));
}

// Double quotes are used while the path holds nothing the shell expands inside them, and an
// apostrophe alone keeps them. A `$` or a backtick switches to single quotes, where each
// apostrophe is written as '\''.
TEST(HookCommand, QuotedForTheShell) {
  EXPECT_EQ(hook_command("/home/me/.local/share/Mirq/bin/mirq-hook", "PreToolUse"),
            "\"/home/me/.local/share/Mirq/bin/mirq-hook\" PreToolUse");
  EXPECT_EQ(hook_command("/home/it's me/bin/mirq-hook", "Stop"),
            "\"/home/it's me/bin/mirq-hook\" Stop");
  EXPECT_EQ(hook_command("/data/$HOME/bin/mirq-hook", "Stop"), "'/data/$HOME/bin/mirq-hook' Stop");
  EXPECT_EQ(hook_command("/d/it's `x`/mirq-hook", "Stop"), "'/d/it'\\''s `x`/mirq-hook' Stop");
}

// All three booleans are required and unknown fields are ignored. A missing field is named in the
// error, a non-boolean reports "expected a boolean", and a non-object root names the struct.
TEST(ReadInstallOptions, AllThreeRequired) {
  EXPECT_EQ(read_install_options(json::parse(R"({"hooks":true,"gateway":false,"denyRules":true,
                                               "extra":1})"))
                .options,
            (InstallOptions{true, false, true}));
  EXPECT_EQ(read_install_options(json::parse(R"({"hooks":true,"gateway":false})")).error,
            "missing field `denyRules`");
  EXPECT_NE(read_install_options(json::parse(R"({"hooks":1,"gateway":false,"denyRules":true})"))
                .error.find("expected a boolean"),
            std::string::npos);
  EXPECT_NE(
      read_install_options(json::parse("[true,true,true]")).error.find("struct InstallOptions"),
      std::string::npos);
}

std::vector<std::string> numbered(int n, const std::string& prefix = "line ") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(LineDiff, ContextAndElisions) {
  EXPECT_EQ(line_diff({"{", "}"}, {"{", "}"}), "No change.");
  std::vector<std::string> a = numbered(20);
  std::vector<std::string> b = a;
  b[10] = "changed";
  EXPECT_EQ(line_diff(a, b),
            "  \u2026\n  line 7\n  line 8\n  line 9\n- line 10\n+ changed\n  line 11\n"
            "  line 12\n  line 13\n  \u2026\n");
  // A removal before an addition on a tie; a missing file previews as "{}".
  EXPECT_EQ(line_diff({"{}"}, {"{", "  \"a\": 1", "}"}), "- {}\n+ {\n+   \"a\": 1\n+ }\n");
}

TEST(LineDiff, AHugeMiddleShowsAsRemovedThenAdded) {
  // 50,000 lines with every other line changed: far past the table's cells.
  std::vector<std::string> a = numbered(50'000);
  std::vector<std::string> b = a;
  for (std::size_t i = 1; i < b.size(); i += 2) b[i] += " edited";
  const std::string diff = line_diff(a, b);
  EXPECT_TRUE(diff.starts_with("  line 0\n- line 1\n- line 2\n"));
  EXPECT_NE(diff.find("- line 49999\n+ line 1 edited\n+ line 2\n"), std::string::npos);
  // Common leading lines do not count against the table: a change at the end stays exact.
  std::vector<std::string> c = a;
  c.back() = "last";
  EXPECT_EQ(line_diff(a, c),
            "  \u2026\n  line 49996\n  line 49997\n  line 49998\n- line 49999\n"
            "+ last\n");
}

TEST_F(Installer, IntoAMissingFileWritesTwelveEventsAndRecordsThem) {
  ASSERT_FALSE(fs::exists(settings));
  // Options {true,false,false} request hooks only.
  PreviewResult p = preview_install({true, false, false});
  ASSERT_TRUE(p.preview) << p.error;
  // A missing file has the empty-bytes fingerprint, and its diff starts from "{}".
  EXPECT_EQ(p.preview->fingerprint, "cbf29ce484222325");
  EXPECT_TRUE(p.preview->diff.starts_with("- {}\n+ {\n+   \"hooks\": {\n"));
  EXPECT_EQ(p.preview->settingsPath, settings);
  ApplyResult r = apply_install({true, false, false}, p.preview->fingerprint);
  // An engaged backup means success; the empty string means no file existed to copy.
  ASSERT_TRUE(r.backup) << r.error;
  EXPECT_EQ(*r.backup, "");  // nothing was backed up
  EXPECT_TRUE(backups().empty());

  const json::object s = settings_object();
  const json::object& hooks = s.at("hooks").as_object();
  // One group per entry of kHookEvents, written in that order, which the loop below checks index
  // by index.
  ASSERT_EQ(hooks.size(), 12u);
  std::size_t i = 0;
  for (const auto& event : hooks) {
    EXPECT_EQ(event.key(), kHookEvents[i].first);
    const json::value want =
        json::parse(R"({"hooks":[{"type":"command","command":")" + dir.str("data/bin/mirq-hook") +
                    "\\\" " + std::string(kHookEvents[i].first) + R"(","timeout":)" +
                    std::to_string(kHookEvents[i].second) + "}]}");
    (void)want;
    const json::object& hook = event.value().as_array().at(0).at("hooks").at(0).as_object();
    EXPECT_EQ(hook.at("command").as_string(),
              "\"" + dir.str("data/bin/mirq-hook") + "\" " + std::string(kHookEvents[i].first));
    // Each event's timeout comes from the second field of its kHookEvents entry.
    EXPECT_EQ(hook.at("timeout").as_int64(), kHookEvents[i].second);
    ++i;
  }
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The settings file and the state are both created owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::optional<InstallState> recorded = state();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->version, 1u);
  // 13 = "/hooks" plus one pointer per event: every container the install created, so removal can
  // prune exactly those.
  ASSERT_EQ(recorded->created.size(), 13u);
  EXPECT_EQ(recorded->created[0], "/hooks");
  EXPECT_EQ(recorded->created[12], "/hooks/SubagentStop");
}

// A user's file with a foreign matcher group, a mixed group holding a user hook next to an older
// install's hook at another path, and a Stop group holding only an older single-quoted hook. It
// also has a proxy base URL and a deny rule equal to one the policy produces.
const char* const kUserSettings = R"js({
  "model": "opus",
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "/usr/bin/audit-tool"}]},
      {"hooks": [{"type": "command", "command": "/usr/bin/other"},
                 {"type": "command", "command": "\"/old/place/mirq-hook\" PreToolUse"}]}
    ],
    "Stop": [{"hooks": [{"type": "command", "command": "'/older/mirq-hook' Stop"}]}]
  },
  "env": {"ANTHROPIC_BASE_URL": "https://proxy.corp.example/v1", "DISABLE_BUG_COMMAND": "0"},
  "permissions": {"deny": ["Read(//**/.env)", "Bash(rm:*)"], "allow": []}
}
)js";

TEST_F(Installer, ApplyThenRemoveGivesBackTheUsersFile) {
  write_file(settings, kUserSettings);
  ::chmod(settings.c_str(), 0640);
  write_file(dir.str("config/policy.json"),
             R"({"filesystem":{"blockedRead":[".env","id_rsa"],"blockedWrite":[]},)"
             R"("network":{"blocked":["evil.io"]}})");

  ApplyResult first = install(kAll);
  ASSERT_TRUE(first.backup) << first.error;
  ASSERT_EQ(backups().size(), 1u);
  // The backup holds the original bytes unchanged.
  EXPECT_EQ(read_file(*first.backup), kUserSettings);

  json::object s = settings_object();
  // The foreign groups keep their places; the mixed group loses only our hook; ours come last.
  const json::array& pre = s.at("hooks").at("PreToolUse").as_array();
  // Three groups: the Bash group, the mixed group minus the older hook, and ours appended last.
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre[0].at("matcher").as_string(), "Bash");
  EXPECT_EQ(pre[1].at("hooks").as_array().size(), 1u);
  EXPECT_EQ(pre[1].at("hooks").at(0).at("command").as_string(), "/usr/bin/other");
  EXPECT_NE(std::string(pre[2].at("hooks").at(0).at("command").as_string()).find(dir.str("data")),
            std::string::npos);
  // The older install's Stop group is replaced rather than kept beside ours.
  EXPECT_EQ(s.at("hooks").at("Stop").as_array().size(), 1u);
  const json::object& env = s.at("env").as_object();
  // The base URL is replaced in place, keeping key order. The user's DISABLE_BUG_COMMAND keeps its
  // "0", and only the missing variable is appended.
  EXPECT_EQ(mirq::json::to_compact(env),
            R"({"ANTHROPIC_BASE_URL":")" + kUrl +
                R"(","DISABLE_BUG_COMMAND":"0","DISABLE_ERROR_REPORTING":"1"})");
  EXPECT_EQ(mirq::json::to_compact(s.at("permissions")),
            R"js({"deny":["Read(//**/.env)","Bash(rm:*)","Read(//**/id_rsa)",)js"
            R"js("WebFetch(domain:evil.io)","WebFetch(domain:*.evil.io)"],"allow":[]})js");
  // It holds the gateway's token now: the user's alone, whatever its mode was.
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<InstallState> recorded = state();
  ASSERT_TRUE(recorded && recorded->gateway);
  EXPECT_EQ(recorded->gateway->previous, "https://proxy.corp.example/v1");
  // Only the variable the install added is recorded, so removal leaves DISABLE_BUG_COMMAND alone.
  EXPECT_EQ(recorded->gateway->addedEnv, std::vector<std::string>{"DISABLE_ERROR_REPORTING"});
  // The user's own rule is not recorded as ours.
  EXPECT_EQ(recorded->denyRules.size(), 3u);
  // The previous endpoint became the gateway's upstream.
  EXPECT_EQ(stores::gateway_config::load_or_create(dir.str("data/gateway.json")).upstream,
            "https://proxy.corp.example/v1");

  // The same options again: nothing to write, no backup, same state.
  const std::string installed = read_file(settings);
  const std::string state_text = read_file(state_path);
  ApplyResult again = install(kAll);
  ASSERT_TRUE(again.backup) << again.error;
  EXPECT_EQ(*again.backup, "");
  EXPECT_EQ(read_file(settings), installed);
  EXPECT_EQ(read_file(state_path), state_text);
  EXPECT_EQ(backups().size(), 1u);
  // A fresh preview agrees that the file is already in its installed form.
  EXPECT_EQ(preview_install(kAll).preview->diff, "No change.");

  // Removal gives back the user's value and rules; what is left equals the original minus our
  // hook entries (the mixed group keeps the user's hook).
  ApplyResult removed = install(kNone);
  ASSERT_TRUE(removed.backup) << removed.error;
  json::object expected = json::parse(kUserSettings).as_object();
  json::array& groups = expected["hooks"].as_object()["PreToolUse"].as_array();
  // pop_back drops the older install's hook, the last entry of the mixed group.
  groups[1].as_object()["hooks"].as_array().pop_back();
  // Stop held only an older install's group: emptied, but not a container we created.
  expected["hooks"].as_object()["Stop"] = json::array();
  // Pretty text is compared rather than objects, so key order must match the original too.
  EXPECT_EQ(mirq::json::to_pretty(settings_object()), mirq::json::to_pretty(expected));
  recorded = state();
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->gateway);
  EXPECT_FALSE(recorded->denyEnabled);
  EXPECT_TRUE(recorded->denyRules.empty());
}

// An event holding no hook of ours and a deny list holding no rule of ours come back
// byte-identical in compact form. For example, Stop keeps its matcher group instead of being
// rebuilt.
TEST_F(Installer, EventsAndRulesWithoutOursAreLeftWhole) {
  const std::string original =
      R"js({"hooks":{"Stop":[{"matcher":"x","hooks":[{"command":"a"}]}]},)js"
      R"js("permissions":{"deny":["Bash(rm:*)"]}})js";
  write_file(settings, original);
  ASSERT_TRUE(install(kAll).backup);
  ASSERT_TRUE(install(kNone).backup);
  EXPECT_EQ(mirq::json::to_compact(settings_object()), original);
}

TEST_F(Installer, RemovalLeavesNoEmptyContainersAndTheUsersEmptyDeny) {
  const std::string original = R"({"permissions": {"deny": []}})";
  write_file(settings, original);
  ASSERT_TRUE(install(kAll).backup);
  ASSERT_TRUE(install(kNone).backup);
  // hooks and env were created by the install and are pruned; the user's empty deny list survives.
  EXPECT_EQ(read_file(settings), "{\n  \"permissions\": {\n    \"deny\": []\n  }\n}\n");
  EXPECT_TRUE(state()->created.empty());

  // Without an install state: our groups and our gateway value still go, the added variables and
  // the rules stay (nothing says they are ours), and what the removal emptied is pruned.
  ASSERT_TRUE(install(kAll).backup);
  fs::remove(state_path);
  ASSERT_TRUE(install(kNone).backup);
  const json::object s = settings_object();
  EXPECT_FALSE(s.contains("hooks"));
  EXPECT_EQ(mirq::json::to_compact(s.at("env")),
            R"({"DISABLE_BUG_COMMAND":"1","DISABLE_ERROR_REPORTING":"1"})");
  EXPECT_FALSE(s.at("permissions").at("deny").as_array().empty());
}

TEST_F(Installer, ALocalGatewayValueIsNoPrevious) {
  // A localhost URL is taken as an earlier gateway's value rather than a user endpoint.
  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:5000/t/old"}})");
  ASSERT_TRUE(install({false, true, false}).backup);
  ASSERT_TRUE(state()->gateway);
  EXPECT_EQ(state()->gateway->previous, std::nullopt);
  // With no previous endpoint, the default upstream from SetUp stays in place.
  EXPECT_EQ(stores::gateway_config::load_or_create(dir.str("data/gateway.json")).upstream,
            "https://api.anthropic.com");
  ASSERT_TRUE(install(kNone).backup);
  // The user's `env` stays, emptied.
  EXPECT_EQ(read_file(settings), "{\n  \"env\": {}\n}\n");
}

// The gateway moved off the port the settings name (someone took it): the preview offers the
// gateway's own URL, and the apply mends the value and keeps the recorded previous endpoint.
TEST_F(Installer, AGatewayUrlLeftAtTheOldPortIsMended) {
  // Same token on another port: a URL the recorded state names as ours, with the proxy as the
  // previous endpoint.
  const std::string old = "http://127.0.0.1:47998/t/" + kToken;
  write_file(settings, "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + old + "\"\n  }\n}\n");
  InstallState recorded;
  recorded.gateway = stores::install_state::GatewayState{old, "https://proxy.corp.example/v1", {}};
  write_file(state_path, stores::install_state::install_state_to_pretty(recorded));

  PreviewResult p = preview_install({false, true, false});
  ASSERT_TRUE(p.preview) << p.error;
  EXPECT_NE(p.preview->diff.find("-     \"ANTHROPIC_BASE_URL\": \"" + old + "\"\n"),
            std::string::npos)
      << p.preview->diff;
  // The trailing comma appears because the gateway option also appends DISABLE_ERROR_REPORTING
  // after this key.
  EXPECT_NE(p.preview->diff.find("+     \"ANTHROPIC_BASE_URL\": \"" + kUrl + "\",\n"),
            std::string::npos)
      << p.preview->diff;
  ASSERT_TRUE(apply_install({false, true, false}, p.preview->fingerprint).backup);
  EXPECT_EQ(settings_object().at("env").at("ANTHROPIC_BASE_URL").as_string(), kUrl);
  ASSERT_TRUE(state() && state()->gateway);
  EXPECT_EQ(state()->gateway->url, kUrl);
  // The previous endpoint comes from the recorded state, not from the URL being replaced.
  EXPECT_EQ(state()->gateway->previous, "https://proxy.corp.example/v1");
}

// Each wrongly typed container is refused with its dotted path in the message. The apply gets the
// matching fingerprint, so the refusal, not staleness, is what stops it.
TEST_F(Installer, RefusalsLeaveTheFileAlone) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"hooks":[]})", "\"hooks\" in settings.json isn't an object \u2014 Mirq won't touch it."},
      {R"({"hooks":{"Stop":{}}})",
       "\"hooks.Stop\" in settings.json isn't a list \u2014 Mirq won't touch it."},
      {R"({"env":[]})", "\"env\" in settings.json isn't an object \u2014 Mirq won't touch it."},
      {R"({"permissions":[]})",
       "\"permissions\" in settings.json isn't an object \u2014 Mirq won't touch it."},
      {R"({"permissions":{"deny":{}}})",
       "\"permissions.deny\" in settings.json isn't a list \u2014 Mirq won't touch it."},
      {"[]", settings + " isn't a JSON object \u2014 Mirq won't touch it."},
  };
  for (const auto& [text, want] : cases) {
    write_file(settings, text);
    EXPECT_EQ(preview_install(kAll).error, want) << text;
    EXPECT_EQ(apply_install(kAll, fingerprint_bytes(text)).error, want) << text;
    EXPECT_EQ(read_file(settings), text);
  }
  // A refusal writes neither state nor backup.
  EXPECT_FALSE(fs::exists(state_path));
  EXPECT_TRUE(backups().empty());

  // A default plan has no gateway, so asking for the gateway fails. A non-object root is refused
  // even when nothing is requested.
  const InstallPlan no_gateway;
  EXPECT_EQ(apply_hooks_edit(json::object{}, std::nullopt, {false, true, false}, no_gateway).error,
            "The Mirq gateway isn't available, so Claude Code can't be pointed at it yet.");
  EXPECT_EQ(apply_hooks_edit(json::array{}, std::nullopt, kNone, no_gateway).error,
            "settings.json isn't a JSON object");
}

TEST_F(Installer, UnreadableSettingsAndAStaleFingerprint) {
  // Truncated JSON, an invalid UTF-8 byte, and 20u << 20 = 20,971,520 nested brackets all report a
  // parse error instead of aborting.
  const std::pair<std::string, std::string> cases[] = {
      {"{", " isn't valid JSON ("},
      {"{\"a\":\"\xff\"}", " isn't valid JSON ("},
      {std::string(20u << 20, '['), " isn't valid JSON ("},
  };
  for (const auto& [text, want] : cases) {
    write_file(settings, text);
    EXPECT_NE(preview_install(kAll).error.find(want), std::string::npos);
    EXPECT_NE(apply_install(kAll, fingerprint_bytes(text)).error.find(want), std::string::npos);
    EXPECT_EQ(read_file(settings), text);
  }
  // A byte-order mark previews like the file without it.
  write_file(settings, "\xEF\xBB\xBF{}");
  PreviewResult bom = preview_install(kNone);
  ASSERT_TRUE(bom.preview) << bom.error;
  EXPECT_EQ(bom.preview->diff, "No change.");
  // The diff ignores the byte-order mark, but the fingerprint still covers it, so the apply
  // compares against the same raw bytes.
  EXPECT_EQ(bom.preview->fingerprint, fingerprint_bytes("\xEF\xBB\xBF{}"));

  write_file(settings, "{}");
  const std::string fingerprint = preview_install(kAll).preview->fingerprint;
  write_file(settings, "{\"edited\": true}");
  // The file changed after the preview, so its fingerprint no longer matches and nothing is
  // written.
  EXPECT_EQ(
      apply_install(kAll, fingerprint).error,
      settings + " changed since the preview. Nothing was written \u2014 review the new diff.");
  EXPECT_EQ(read_file(settings), "{\"edited\": true}");

  fs::remove(settings);
  fs::create_directory(settings);
  // The system's error text follows the path.
  EXPECT_EQ(preview_install(kAll).error, "Can't read " + settings + ": Is a directory");
}

// Files past RLIMIT_FSIZE fail to write for root too (EFBIG; SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  // Saves the current limit and the SIGXFSZ handler, ignores the signal so an oversized write
  // returns EFBIG instead of killing the test, and lowers only the soft limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit is restored before the handler, so no oversized write can raise SIGXFSZ under the
  // default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(Installer, AFolderBackupOrWriteThatFailsStopsTheApplyWithTheSystemsError) {
  // Over 200 bytes, far past the 64-byte limit, so copying it into a backup fails.
  const std::string big = "{\"model\": \"" + std::string(200, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string settings_path;
    std::optional<std::string> before;  // the file's bytes, none when missing
    std::string want;
  };
  // A folder that is a link to nowhere: the file reads as missing, the folder cannot be made.
  fs::create_symlink(dir.str("nowhere/claude"), dir.str("linked"));
  const Case cases[] = {
      {"the folder a link to nowhere", dir.str("linked/settings.json"), std::nullopt,
       "No such file or directory"},
      {"the backup of a file past the size limit", settings, big, "backup failed: File too large"},
      {"the new file past the size limit", settings, std::nullopt, "write failed: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(settings);
    fs::remove(state_path);
    ScopedEnv at("MIRQ_CLAUDE_SETTINGS", c.settings_path);
    if (c.before) write_file(c.settings_path, *c.before);
    // A missing file fingerprints as empty bytes, matching what the apply will find.
    const std::string fingerprint = fingerprint_bytes(c.before.value_or(""));
    ApplyResult r;
    {
      // The limit is scoped to the apply alone, so the test's own reads and writes afterwards run
      // unrestricted.
      const FileSizeLimit limit(64);
      r = apply_install(kAll, fingerprint);
    }
    EXPECT_FALSE(r.backup);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(c.before ? read_file(c.settings_path) : "", c.before.value_or(""));
    EXPECT_EQ(fs::exists(c.settings_path), c.before.has_value());
    EXPECT_FALSE(fs::exists(state_path));
    EXPECT_TRUE(backups().empty());
    // The folder holds only the original file or nothing: a failed apply leaves no partial file
    // behind.
    EXPECT_EQ(testing::names_in(dir.str("claude")).size(), c.before ? 1u : 0u);
  }
}

TEST_F(Installer, ThePreviewNamesTheBackupTheApplyWrites) {
  // Saved at a known time: the backup is named by it, not by the moment of the preview.
  write_file(settings, "{\"model\": \"opus\"}\n");
  std::tm saved_tm{};
  saved_tm.tm_year = 2026 - 1900;
  saved_tm.tm_mon = 2;
  saved_tm.tm_mday = 4;
  saved_tm.tm_hour = 5;
  saved_tm.tm_min = 6;
  saved_tm.tm_sec = 7;
  // tm_isdst -1 lets mktime choose daylight time, so these local fields map back to the same local
  // stamp in the backup name.
  saved_tm.tm_isdst = -1;
  // Index 0 sets the access time and index 1 the modification time; the backup name is taken from
  // the latter.
  const timespec times[2] = {{std::mktime(&saved_tm), 0}, {std::mktime(&saved_tm), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), times, 0), 0);
  const std::string named = dir.str("claude/settings.json.bak-20260304-050607");
  // Taken already: the next free name, by preview and apply alike.
  write_file(named, "an older backup");

  PreviewResult p = preview_install(kAll);
  ASSERT_TRUE(p.preview) << p.error;
  // The stamped name is taken, so "-1" is appended, and the apply must pick the same name.
  EXPECT_EQ(p.preview->backup, named + "-1");
  ApplyResult r = apply_install(kAll, p.preview->fingerprint);
  ASSERT_TRUE(r.backup) << r.error;
  EXPECT_EQ(*r.backup, named + "-1");
  EXPECT_EQ(read_file(named + "-1"), "{\"model\": \"opus\"}\n");
  EXPECT_EQ(read_file(named), "an older backup");

  // Nothing to change, or no file: no backup is named, and none is made.
  p = preview_install(kAll);
  ASSERT_TRUE(p.preview) << p.error;
  EXPECT_EQ(p.preview->diff, "No change.");
  // An empty backup name means none would be made.
  EXPECT_EQ(p.preview->backup, "");
  fs::remove(settings);
  p = preview_install(kAll);
  ASSERT_TRUE(p.preview) << p.error;
  EXPECT_EQ(p.preview->backup, "");
  EXPECT_EQ(*apply_install(kAll, p.preview->fingerprint).backup, "");
  // The older file plus the "-1" copy; the later applies added none.
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Installer, TwoAppliesInOneSecondKeepBothBackups) {
  write_file(settings, "{\"first\": 1}");
  ASSERT_TRUE(install(kAll).backup);
  ASSERT_TRUE(install(kNone).backup);
  std::vector<std::string> names = backups();
  ASSERT_EQ(names.size(), 2u);
  // Within one second the second name carries "-1"; across a second it is a new stamp.
  std::string originals;
  for (const std::string& n : names) originals += read_file(dir.str("claude/" + n));
  EXPECT_NE(originals.find("{\"first\": 1}"), std::string::npos);

  // A taken name gets "-1", then "-2" (tried again when the clock turned a second between).
  fs::create_directories(dir.str("other"));
  const std::string other = dir.str("other/settings.json");
  // Retried up to five times because the stamp depends on the clock. backup_path only picks a
  // name, so write_file is what makes each name taken.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const std::string& n : testing::names_in(dir.str("other")))
      fs::remove(dir.str("other/" + n));
    const std::string base = backup_path(other);
    write_file(base, "x");
    const std::string next = backup_path(other);
    write_file(next, "x");
    const std::string third = backup_path(other);
    // The folder prefixes are stripped so only the stamped file names compare. A mismatch means
    // the second turned during the attempt, so it starts over.
    if (backup_path(dir.str("none/settings.json")).substr(dir.str("none").size()) !=
        base.substr(dir.str("other").size())) {
      continue;
    }
    EXPECT_EQ(next, base + "-1");
    EXPECT_EQ(third, base + "-2");
    break;
  }
}

TEST_F(Installer, ABrokenPolicyStaysAndTheEnginesRulesApply) {
  write_file(dir.str("config/policy.json"), "{ broken");
  mirq::Policy engine_policy;
  engine_policy.filesystem.blockedRead = {"only-this"};
  // The engine's policy is passed in and supplies the rules, since the broken file can't be read.
  PreviewResult p = preview_install({false, false, true}, &engine_policy);
  ASSERT_TRUE(p.preview) << p.error;
  EXPECT_NE(p.preview->diff.find("Read(//**/only-this)"), std::string::npos);
  EXPECT_EQ(read_file(dir.str("config/policy.json")), "{ broken");
  // The broken file is neither rewritten nor replaced, and no other file appears beside it.
  EXPECT_EQ(testing::names_in(dir.str("config")), std::vector<std::string>{"policy.json"});
}

TEST_F(Installer, ALinkedSettingsFileIsWrittenThrough) {
  const std::string real = dir.str("real-settings.json");
  write_file(real, "{}");
  fs::create_symlink(real, settings);
  ASSERT_TRUE(install({true, false, false}).backup);
  // The link stays a link; the target receives the hooks.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_NE(read_file(real).find("mirq-hook"), std::string::npos);
}

TEST_F(Installer, SettingsWithTheTokenAreTheUsersAlone) {
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps setuid, setgid and sticky bits in view too.
    return st.st_mode & 07777;
  };
  // Without the gateway there is no token in the file: its mode stays the user's.
  write_file(settings, "{}");
  ::chmod(settings.c_str(), 0644);
  // No gateway means no token in the file, so the user's 0644 is kept.
  ASSERT_TRUE(install({true, false, true}).backup);
  EXPECT_EQ(mode_of(settings), 0644u);
  // With the gateway's URL it is written 0600, and an apply that changes nothing makes a file
  // holding the token 0600 too.
  ASSERT_TRUE(install(kAll).backup);
  EXPECT_EQ(mode_of(settings), 0600u);
  ::chmod(settings.c_str(), 0664);
  ApplyResult again = install(kAll);
  ASSERT_TRUE(again.backup) << again.error;
  EXPECT_EQ(*again.backup, "");
  // Even with nothing to write, a file holding the token is set back to 0600.
  EXPECT_EQ(mode_of(settings), 0600u);

  // A linked settings file: the file it leads to.
  const std::string real = dir.str("real-settings.json");
  write_file(real, "{}");
  ::chmod(real.c_str(), 0644);
  fs::remove(settings);
  fs::create_symlink(real, settings);
  ASSERT_TRUE(install({false, true, false}).backup);
  EXPECT_TRUE(fs::is_symlink(settings));
  // The target's mode changes while the link is kept.
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(Installer, AnInstallStateCutShortCountsAsNone) {
  write_file(settings, R"({"env":{"DISABLE_BUG_COMMAND":"1"}})");
  // Cut off mid-string, so the state fails to parse and its "/env" and addedEnv claims count for
  // nothing.
  write_file(state_path,
             R"({"version":1,"created":["/env"],"gateway":{"url":"x","addedEnv":["DISA)");
  ASSERT_TRUE(install(kNone).backup);
  // Nothing says the variable was ours: it stays.
  EXPECT_EQ(mirq::json::to_compact(settings_object()), R"({"env":{"DISABLE_BUG_COMMAND":"1"}})");
}

TEST_F(Installer, ADataFolderWithADollarIsSingleQuoted) {
  const std::string odd = dir.str("da$ta");
  ScopedEnv data_dir("MIRQ_DATA_DIR", odd);
  fs::create_directories(odd);
  ASSERT_TRUE(install({true, false, false}).backup);
  // A `$` in the data folder switches the hook command to single quotes, matching hook_command's
  // rule.
  EXPECT_EQ(
      settings_object().at("hooks").at("Stop").at(0).at("hooks").at(0).at("command").as_string(),
      "'" + odd + "/bin/mirq-hook' Stop");
}

}  // namespace
}  // namespace mirq::install::installer
