#include "desktop/relay/hookevents_internal.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/audit.hpp"
#include "core/gateway_url.hpp"
#include "core/mask.hpp"
#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/testing/test_env.hpp"
#include "platform/fd.hpp"

namespace mirq::relay::hookevents {
namespace {

namespace json = boost::json;
using testing::TempDir;

// A socket of this process listening on 127.0.0.1:port; invalid when the port is taken.
mirq::platform::Fd listen_on(std::uint16_t port) {
  mirq::platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return mirq::platform::Fd();
  }
  return fd;
}

const testing::PrivateFolders kFolders{true};

constexpr std::string_view kAwsKey = "AKIAZ7R2M4Q5T3W6Y2PL";
constexpr std::string_view kGithubToken = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ";
constexpr std::string_view kGateway = "http://127.0.0.1:47821/t/abc";

json::value parse(std::string_view text) { return json::parse(text); }

bool outcome_empty(const engine::effects::HookOutcome& o) {
  return !o.hook_output && !o.decision && !o.masked_prompt && o.effects.empty();
}

mirq::vault::Entry entry(std::string key, std::string value, std::string label,
                         std::uint64_t created, std::uint64_t last_used) {
  mirq::vault::Entry e;
  e.kind = key.substr(0, key.rfind('_'));
  e.key = std::move(key);
  e.value = std::move(value);
  e.label = std::move(label);
  e.created = created;
  e.lastUsed = last_used;
  return e;
}

class HookEventsTest : public ::testing::Test {
 protected:
  HookEventsTest() : audit(dir.str()) { make_engine(mirq::default_policy()); }

  void make_engine(mirq::Policy policy) {
    engine::EngineInit init;
    init.policy = std::move(policy);
    init.home = dir.str("home");
    init.protected_paths = {"/protected/**"};
    init.protected_names = {"mirq-hook"};
    init.audit = &audit;
    engine = std::make_unique<engine::Engine>(std::move(init));
  }

  void add_entries(std::vector<mirq::vault::Entry> entries) {
    std::lock_guard lock(engine->vault->mutex);
    for (auto& e : entries) engine->vault->vault.entries.push_back(std::move(e));
    mirq::vault::discard_caches(engine->vault->vault);
  }

  engine::effects::HookOutcome handle(const json::value& request) {
    return handle_hook_event(*engine, kGateway, false, request);
  }

  // A PostToolUse event for the shell tool with the given stdout.
  json::value post_event(std::string_view tool, json::value response,
                         std::string_view base_url = "https://api.anthropic.com") {
    json::object ev;
    ev["hook_event_name"] = "PostToolUse";
    ev["session_id"] = "s1";
    ev["cwd"] = dir.str("work/proj");
    ev["tool_name"] = tool;
    ev["tool_input"] = {{"command", "cat .env"}};
    ev["tool_response"] = std::move(response);
    ev["mirq_env"] = {{"anthropicBaseUrl", base_url}, {"home", dir.str("home")}};
    return ev;
  }

  const mirq::SessionTaint* taint(const std::string& id) {
    std::lock_guard lock(engine->sessions_mutex);
    auto it = engine->sessions.find(id);
    return it == engine->sessions.end() ? nullptr : &it->second;
  }

  TempDir dir;
  stores::auditlog::Block audit;
  std::unique_ptr<engine::Engine> engine;
};

// ---- dispatch and the job ----

TEST_F(HookEventsTest, UnhandledEventsGiveTheEmptyOutcome) {
  for (const char* text : {R"({"hook_event_name":"Stop","session_id":"a"})",
                           R"({"hook_event_name":"Notification","message":"hi"})",
                           R"({"hook_event_name":"","session_id":"a"})", R"({"session_id":"a"})",
                           R"({"hook_event_name":"sessionstart"})", R"([1,2])", R"("PreToolUse")",
                           R"({"hook_event_name":"PostToolUse","tool_name":5})",
                           R"({"hook_event_name":"PostToolUse"})"}) {
    EXPECT_TRUE(outcome_empty(handle(parse(text)))) << text;
  }
  EXPECT_TRUE(engine->sessions.empty());
}

TEST_F(HookEventsTest, TaskWithoutManagedEngineIsEmpty) {
  engine::AppHandle app;
  add_entries({entry("API_KEY_1", std::string(kAwsKey), "AWS access key ID", 1, 1)});
  const json::value start = parse(R"({"hook_event_name":"SessionStart","session_id":"t"})");
  EXPECT_TRUE(outcome_empty(hook_event_task(app, start)));
}

TEST_F(HookEventsTest, TaskUsesTheManagedEngineAndTheGatewayUrl) {
  engine::AppHandle app;
  std::shared_ptr<engine::Engine> managed(std::move(engine));
  app.manage(managed);
  {
    std::lock_guard lock(managed->vault->mutex);
    managed->vault->vault.entries.push_back(
        entry("API_KEY_1", std::string(kAwsKey), "AWS access key ID", 1, 1));
  }
  engine::effects::HookOutcome start =
      hook_event_task(app, parse(R"({"hook_event_name":"SessionStart","session_id":"t"})"));
  ASSERT_TRUE(start.hook_output);
  EXPECT_TRUE(managed->sessions.contains("t"));

  // A session whose base URL is this process's gateway URL takes the gateway path, while this
  // process listens on its port.
  const std::string url = stores::gateway_config::current_url();
  const std::uint16_t port = *mirq::gateway_url::gateway_port(url);
  json::object prompt;
  prompt["hook_event_name"] = "UserPromptSubmit";
  prompt["session_id"] = "t";
  prompt["prompt"] = "use " + std::string(kGithubToken);
  prompt["mirq_env"] = {{"anthropicBaseUrl", url + "/v1"}};
  prompt["mirq_wants_reply"] = true;
  {
    const mirq::platform::Fd listening = listen_on(port);
    ASSERT_TRUE(listening.valid());
    engine::effects::HookOutcome masked = hook_event_task(app, prompt);
    EXPECT_FALSE(masked.hook_output);
    ASSERT_TRUE(masked.masked_prompt);
    EXPECT_EQ(*masked.masked_prompt, "use {{TOKEN_1}}");
    ASSERT_EQ(masked.effects.events.size(), 1u);
    EXPECT_EQ(std::get<engine::PrivacyEvent>(masked.effects.events[0]).source, "gateway");
  }

  // Once nobody listens there, every event of the session is stopped, with nothing else done.
  for (const char* name : {"UserPromptSubmit", "PreToolUse", "SessionStart"}) {
    prompt["hook_event_name"] = name;
    prompt["tool_name"] = "Bash";
    engine::effects::HookOutcome stopped = hook_event_task(app, prompt);
    ASSERT_TRUE(stopped.hook_output) << name;
    EXPECT_EQ(json::serialize(*stopped.hook_output),
              json::serialize(json::object{
                  {"continue", false},
                  {"stopReason", "Mirq stopped this session: nothing listens on port " +
                                     std::to_string(port) +
                                     " of ANTHROPIC_BASE_URL, where Mirq's gateway should be; "
                                     "any program that takes the port would get your prompts and "
                                     "API key. Start Mirq and apply protection again in its "
                                     "settings, then restart Claude Code."}}));
    EXPECT_FALSE(stopped.masked_prompt);
    EXPECT_TRUE(stopped.effects.events.empty());
    EXPECT_TRUE(stopped.effects.receipts.empty());
  }
  // An event whose answer nobody reads is left to the hook's own check.
  prompt["hook_event_name"] = "Notification";
  prompt["mirq_wants_reply"] = false;
  EXPECT_FALSE(hook_event_task(app, prompt).hook_output);
}

// ---- SessionStart and SessionEnd ----

TEST_F(HookEventsTest, SessionStartWithEmptyVaultAnswersNothingButOpensTheSession) {
  EXPECT_TRUE(outcome_empty(handle(parse(R"({"hook_event_name":"SessionStart"})"))));
  ASSERT_NE(taint("unknown"), nullptr);
  EXPECT_EQ(taint("unknown")->session_id, "unknown");
}

TEST_F(HookEventsTest, SessionStartNamesTheFiftyMostRecentlyUsedKeys) {
  std::vector<mirq::vault::Entry> entries;
  for (int i = 1; i <= 60; ++i) {
    // lastUsed ties between pairs are broken by created.
    entries.push_back(entry("SECRET_" + std::to_string(i), "value-number-" + std::to_string(i),
                            "Label " + std::to_string(i), static_cast<std::uint64_t>(i),
                            static_cast<std::uint64_t>((i + 1) / 2)));
  }
  add_entries(std::move(entries));
  engine::effects::HookOutcome o =
      handle(parse(R"({"hook_event_name":"SessionStart","session_id":"a"})"));
  ASSERT_TRUE(o.hook_output);
  EXPECT_TRUE(o.effects.empty());
  const json::object& specific = o.hook_output->at("hookSpecificOutput").as_object();
  EXPECT_EQ(specific.at("hookEventName"), "SessionStart");
  const std::string note(specific.at("additionalContext").as_string());
  EXPECT_TRUE(note.starts_with(mirq::mask::PRIVACY_NOTE_TEXT));
  for (int i = 1; i <= 60; ++i) {
    const bool listed = note.find("{{SECRET_" + std::to_string(i) + "}}") != std::string::npos;
    EXPECT_EQ(listed, i > 10) << i;
  }
}

TEST_F(HookEventsTest, SessionStartNoteAtTheLimitIsWholeAndOneByteMoreIsCutByLines) {
  // Ten entries whose labels make the note exactly `total` bytes long.
  const auto note_of = [&](std::size_t total) {
    std::vector<mirq::vault::Entry> entries;
    for (int i = 1; i <= 9; ++i) {
      entries.push_back(entry("SECRET_" + std::to_string(i), "value-" + std::to_string(i),
                              std::string(900, static_cast<char>('a' + i)), 1, 1));
    }
    mirq::vault::Vault probe;
    probe.entries = entries;
    probe.entries.push_back(entry("TOKEN_1", "value-token", "x", 1, 1));
    const std::size_t base =
        mirq::mask::privacy_note(
            probe,
            std::vector<std::string>{"SECRET_1", "SECRET_2", "SECRET_3", "SECRET_4", "SECRET_5",
                                     "SECRET_6", "SECRET_7", "SECRET_8", "SECRET_9", "TOKEN_1"})
            .size();
    entries.push_back(entry("TOKEN_1", "value-token", std::string(total - base + 1, 'z'), 1, 1));
    return entries;
  };
  for (const std::size_t total : {std::size_t{9500}, std::size_t{9501}}) {
    make_engine(mirq::default_policy());
    add_entries(note_of(total));
    std::string full;
    {
      std::lock_guard lock(engine->vault->mutex);
      std::vector<std::string> keys;
      for (const auto& e : engine->vault->vault.entries) keys.push_back(e.key);
      full = mirq::mask::privacy_note(engine->vault->vault, keys);
    }
    ASSERT_EQ(full.size(), total);
    engine::effects::HookOutcome o = handle(parse(R"({"hook_event_name":"SessionStart"})"));
    ASSERT_TRUE(o.hook_output);
    const std::string note(
        o.hook_output->at("hookSpecificOutput").at("additionalContext").as_string());
    if (total == 9500) {
      EXPECT_EQ(note, full);
    } else {
      // The last line (TOKEN_1) would reach 9,500 bytes: it is replaced by "- …".
      EXPECT_EQ(note, full.substr(0, full.rfind('\n')) + "\n- …");
    }
  }
}

TEST_F(HookEventsTest, SessionEndForgetsTheSessionAndItsWarning) {
  // A session the desktop never saw: nothing changes.
  handle(parse(R"({"hook_event_name":"SessionStart","session_id":"kept"})"));
  EXPECT_TRUE(outcome_empty(handle(parse(R"({"hook_event_name":"SessionEnd","session_id":"x"})"))));
  EXPECT_EQ(engine->sessions.size(), 1u);

  ASSERT_TRUE(mark_session_warned("kept"));
  EXPECT_FALSE(mark_session_warned("kept"));
  EXPECT_TRUE(
      outcome_empty(handle(parse(R"({"hook_event_name":"SessionEnd","session_id":"kept"})"))));
  EXPECT_TRUE(engine->sessions.empty());
  EXPECT_TRUE(mark_session_warned("kept"));
}

// ---- PostToolUse ----

TEST_F(HookEventsTest, PostToolUseMasksShellOutputBeforeTheAgentSeesIt) {
  engine::effects::HookOutcome o = handle(post_event(
      "Bash", {{"stdout", "AWS_ACCESS_KEY_ID=" + std::string(kAwsKey) + "\n"}, {"extra", 1}}));
  ASSERT_TRUE(o.hook_output);
  const json::object& specific = o.hook_output->at("hookSpecificOutput").as_object();
  EXPECT_EQ(specific.at("hookEventName"), "PostToolUse");
  EXPECT_EQ(json::serialize(specific.at("updatedToolOutput")),
            R"({"stdout":"AWS_ACCESS_KEY_ID={{API_KEY_1}}\n","extra":1,"stderr":"",)"
            R"("interrupted":false,"isImage":false})");
  {
    std::lock_guard lock(engine->vault->mutex);
    EXPECT_EQ(
        std::string(specific.at("additionalContext").as_string()),
        mirq::mask::privacy_note(engine->vault->vault, std::vector<std::string>{"API_KEY_1"}));
  }

  ASSERT_EQ(o.effects.events.size(), 2u);
  const auto& privacy = std::get<engine::PrivacyEvent>(o.effects.events[0]);
  EXPECT_EQ(privacy.source, "hook");
  EXPECT_EQ(privacy.direction, "masked");
  EXPECT_EQ(privacy.count, 1u);
  EXPECT_EQ(privacy.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(privacy.labels, std::vector<std::string>{"AWS access key ID"});
  EXPECT_EQ(privacy.newKeys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(privacy.sessionId, "s1");
  EXPECT_FALSE(privacy.maskedPrompt);

  const auto& act = std::get<stores::activity::ActivityEntry>(o.effects.events[1]);
  EXPECT_FALSE(act.id.empty());
  EXPECT_GT(act.ts, 1'600'000'000'000u);
  EXPECT_EQ(act.sessionId, "s1");
  EXPECT_EQ(act.project, "proj");
  EXPECT_EQ(act.event, "PostToolUse");
  EXPECT_EQ(act.tool, "Bash");
  EXPECT_EQ(act.summary, "Run cat .env");
  EXPECT_EQ(act.verdict, "masked");
  EXPECT_EQ(act.tier, "low");
  EXPECT_EQ(act.score, 0);
  EXPECT_EQ(act.headline, "Masked 1 value(s) in the output before Claude saw it");
  EXPECT_TRUE(act.rules.empty());
  EXPECT_EQ(act.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_FALSE(act.path || act.cwd || act.aiExplanation);

  ASSERT_EQ(o.effects.receipts.size(), 1u);
  const mirq::audit::Receipt& r = o.effects.receipts[0];
  EXPECT_EQ(r.seq, 0u);
  EXPECT_GT(r.ts, 1'600'000'000u);
  EXPECT_LT(r.ts, 100'000'000'000u);
  EXPECT_TRUE(r.prevHash.empty() && r.hash.empty());
  EXPECT_EQ(r.event, "PostToolUse");
  EXPECT_EQ(r.tool, "Bash");
  EXPECT_EQ(r.summary, "Run cat .env");
  EXPECT_EQ(r.inputSha256, mirq::audit::sha256_hex(R"({"command":"cat .env"})"));
  EXPECT_EQ(r.verdict, "masked");
  EXPECT_EQ(r.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(r.policyDigest, mirq::policy_digest(mirq::default_policy()));
  EXPECT_TRUE(o.effects.vault_dirty);

  // A second masking of the same value creates nothing new.
  engine::effects::HookOutcome again =
      handle(post_event("PowerShell", {{"stderr", "key " + std::string(kAwsKey)}}));
  ASSERT_TRUE(again.hook_output);
  EXPECT_FALSE(again.effects.vault_dirty);
  EXPECT_EQ(json::serialize(again.hook_output->at("hookSpecificOutput").at("updatedToolOutput")),
            R"({"stderr":"key {{API_KEY_1}}","stdout":"","interrupted":false,"isImage":false})");
}

TEST_F(HookEventsTest, PostToolUseOfAGatewaySessionOnlyRemembersTheSecret) {
  const std::string url = std::string(kGateway) + "/v1";
  engine::effects::HookOutcome o =
      handle(post_event("Bash", {{"stdout", "key " + std::string(kAwsKey)}}, url));
  EXPECT_TRUE(outcome_empty(o));
  const mirq::SessionTaint* t = taint("s1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->secrets.size(), 1u);
  EXPECT_EQ(t->secrets[0].value, kAwsKey);
  EXPECT_EQ(t->secrets[0].label, "AWS access key ID");
  EXPECT_EQ(t->secrets[0].event, 0u);
  std::lock_guard lock(engine->vault->mutex);
  EXPECT_TRUE(engine->vault->vault.entries.empty());
}

TEST_F(HookEventsTest, PostToolUseSkipsWhatIsNotShellTextOutput) {
  const std::string key(kAwsKey);
  struct Case {
    const char* name;
    std::string tool;
    json::value response;
  };
  const std::vector<Case> cases = {
      {"lower-case bash", "bash", {{"stdout", key}}},
      {"Read", "Read", {{"stdout", key}}},
      {"image", "Bash", {{"stdout", key}, {"isImage", true}}},
      {"string response", "Bash", json::value(key)},
      {"nothing to mask", "Bash", {{"stdout", "all good"}, {"stderr", "{{API_KEY_9}}"}}},
      {"stdout not a string", "Bash", {{"stdout", json::array{key}}}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(outcome_empty(handle(post_event(c.tool, c.response)))) << c.name;
  }
  // Their strings still fed the session's taint.
  ASSERT_NE(taint("s1"), nullptr);
  EXPECT_EQ(taint("s1")->secrets.size(), 1u);

  // The policy can switch output masking off.
  mirq::Policy policy = mirq::default_policy();
  policy.privacy.maskToolOutput = false;
  make_engine(policy);
  EXPECT_TRUE(outcome_empty(handle(post_event("Bash", {{"stdout", key}}))));
}

TEST_F(HookEventsTest, PostToolUseRecordsVaultValuesAndUntrustedInputs) {
  add_entries({entry("CUSTOM_1", "project-orion", "Custom term", 1, 1)});
  {
    std::lock_guard lock(engine->sessions_mutex);
    mirq::SessionTaint& t = session_taint(engine->sessions, "s1");
    t.events.resize(3);  // three PreToolUse calls so far: this result belongs to call 2
  }
  const std::string cwd = dir.str("work/proj");
  json::object read;
  read["hook_event_name"] = "PostToolUse";
  read["session_id"] = "s1";
  read["cwd"] = cwd;
  read["tool_name"] = "Read";
  read["tool_input"] = {{"file_path", "/etc/hosts"}};
  read["tool_response"] = {{"file", {{"content", "codename project-orion"}}}};
  EXPECT_TRUE(outcome_empty(handle(read)));
  read["tool_input"] = {{"file_path", cwd + "/src/main.cpp"}};
  handle(read);

  json::object fetch = read;
  fetch["tool_name"] = "WebFetch";
  fetch["tool_input"] = {{"url", "https://example.org/a"}, {"prompt", "read"}};
  handle(fetch);

  const mirq::SessionTaint* t = taint("s1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->secrets.size(), 1u);
  EXPECT_EQ(t->secrets[0].value, "project-orion");
  EXPECT_EQ(t->secrets[0].label, "Custom term");
  EXPECT_EQ(t->secrets[0].event, 2u);
  ASSERT_EQ(t->outside_inputs.size(), 2u);
  EXPECT_EQ(t->outside_inputs[0], (mirq::TaintEntry{"/etc/hosts", 2}));
  EXPECT_EQ(t->outside_inputs[1], (mirq::TaintEntry{"https://example.org/a", 2}));
}

// ---- shared operations ----

TEST(CutText, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string ascii300(300, 'a');
  // 301 bytes: 299 ASCII bytes, then "é" (2 bytes), so that byte 300 lies inside it.
  const std::string split = std::string(299, 'a') + "é";
  const std::vector<Case> cases = {
      {ascii300, 300, ascii300},
      {ascii300 + "b", 300, ascii300 + "…"},
      {split, 300, std::string(299, 'a') + "…"},
      {split, 301, split},
      {"€€", 4, "€…"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_text(c.text, c.limit), c.want) << c.text.size();
}

TEST(EditedFilePath, Cases) {
  struct Case {
    const char* tool;
    json::value input;
    const char* cwd;
    std::optional<std::string> want;
  };
  const std::string long_path = "/" + std::string(1024, 'a');
  const std::vector<Case> cases = {
      {"Write", {{"file_path", "/abs/a.txt"}}, "", "/abs/a.txt"},
      {"Edit", {{"file_path", "src/a.cpp"}}, "/work/p", "/work/p/src/a.cpp"},
      {"MultiEdit", {{"file_path", "a"}}, "/work/p/", "/work/p/a"},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "/w", "/w/n.ipynb"},
      {"NotebookEdit", {{"file_path", 3}, {"notebook_path", "/n.ipynb"}}, "", "/n.ipynb"},
      {"Write", {{"file_path", "rel.txt"}}, "", std::nullopt},
      {"Write", {{"file_path", "rel.txt"}}, "relative/cwd", std::nullopt},
      {"Write", {{"file_path", long_path}}, "", std::nullopt},
      {"Write", {{"file_path", long_path.substr(1)}}, "/", "/" + long_path.substr(1)},
      {"Write", {{"file_path", std::string("/a\0b", 4)}}, "", std::nullopt},
      {"Write", {{"file_path", ""}, {"notebook_path", "/n"}}, "", std::nullopt},
      {"Write", {{"path", "/a"}}, "", std::nullopt},
      {"Write", json::value("x"), "/w", std::nullopt},
      {"Read", {{"file_path", "/abs/a.txt"}}, "", std::nullopt},
      {"write", {{"file_path", "/abs/a.txt"}}, "", std::nullopt},
      {"Write", {{"file_path", "/bad\xff.txt"}}, "", "/bad\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edited_file_path(c.tool, c.input, c.cwd), c.want)
        << c.tool << " " << json::serialize(c.input) << " in " << c.cwd;
  }
}

TEST(ActivityCwd, OnlyAnAbsoluteFolderWithAPath) {
  EXPECT_EQ(activity_cwd("/w", std::string("/w/a")), "/w");
  EXPECT_EQ(activity_cwd("/w", std::nullopt), std::nullopt);
  EXPECT_EQ(activity_cwd("", std::string("/a")), std::nullopt);
  EXPECT_EQ(activity_cwd("w", std::string("/a")), std::nullopt);
}

TEST(ProjectName, AfterTheLastSeparator) {
  EXPECT_EQ(engine::record::project_name("/home/u/proj"), "proj");
  EXPECT_EQ(engine::record::project_name("C:\\Users\\u\\app"), "app");
  EXPECT_EQ(engine::record::project_name("/home/u/"), "");
  EXPECT_EQ(engine::record::project_name("plain"), "plain");
  EXPECT_EQ(engine::record::project_name(""), "");
}

TEST(EventFields, StringsAndSessionIds) {
  const json::value ev = parse(R"({"a":"x","n":5,"session_id":{}})");
  EXPECT_EQ(string_field(ev, "a"), "x");
  EXPECT_EQ(string_field(ev, "n"), "");
  EXPECT_EQ(string_field(ev, "missing"), "");
  EXPECT_EQ(string_field(parse("[1]"), "a"), "");
  EXPECT_EQ(session_id_of(ev), "unknown");
  EXPECT_EQ(session_id_of(parse(R"({"session_id":""})")), "unknown");
  EXPECT_EQ(session_id_of(parse(R"({"session_id":"abc"})")), "abc");
}

TEST(SessionUsesGateway, Cases) {
  const std::string url(kGateway);
  struct Case {
    std::string url;
    const char* event;
    bool want;
  };
  const std::vector<Case> cases = {
      {url, R"({"mirq_env":{"anthropicBaseUrl":"http://127.0.0.1:47821/t/abc"}})", true},
      {url, R"({"mirq_env":{"anthropicBaseUrl":"http://127.0.0.1:47821/t/abc/v1"}})", true},
      {url, R"({"mirq_env":{"anthropicBaseUrl":"http://127.0.0.1:47821/t/ab"}})", false},
      {url, R"({"mirq_env":{"anthropicBaseUrl":"HTTP://127.0.0.1:47821/t/abc"}})", false},
      {url, R"({"mirq_env":{"anthropicBaseUrl":null}})", false},
      {url, R"({"mirq_env":"http://127.0.0.1:47821/t/abc"})", false},
      {url, R"({"anthropicBaseUrl":"http://127.0.0.1:47821/t/abc"})", false},
      {"", R"({"mirq_env":{"anthropicBaseUrl":"http://127.0.0.1:47821/t/abc"}})", false},
      {"", R"({"mirq_env":{"anthropicBaseUrl":""}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_uses_gateway(c.url, parse(c.event)), c.want) << c.url << " " << c.event;
  }
}

TEST_F(HookEventsTest, PathContextComesFromTheEngineAndTheFolder) {
  const mirq::PathContext ctx = build_path_context(*engine, "/work/p", true);
  EXPECT_EQ(ctx.cwd, "/work/p");
  EXPECT_EQ(ctx.project_root, "/work/p");
  EXPECT_EQ(ctx.home, dir.str("home"));
  EXPECT_EQ(ctx.protected_paths, std::vector<std::string>{"/protected/**"});
  EXPECT_EQ(ctx.protected_processes, std::vector<std::string>{"mirq-hook"});
  EXPECT_GT(ctx.now, 1'600'000'000u);
  EXPECT_FALSE(ctx.case_insensitive);
  EXPECT_TRUE(ctx.uses_gateway);
}

TEST_F(HookEventsTest, RedactForDisplayUsesPlaceholdersThenKinds) {
  add_entries({entry("API_KEY_1", std::string(kAwsKey), "AWS access key ID", 1, 1)});
  const mirq::vault::Vault vault = vault_copy(*engine);
  const mirq::detect::Detector& detector = *engine->detectors();
  EXPECT_EQ(redact_for_display(
                "curl -H " + std::string(kAwsKey) + " -d " + std::string(kGithubToken) + " é",
                vault, detector),
            "curl -H {{API_KEY_1}} -d [TOKEN] é");
  EXPECT_EQ(redact_for_display("ls -la", vault, detector), "ls -la");
  EXPECT_EQ(redact_for_display("mail alice.wong@acme-corp.net", vault, detector), "mail [EMAIL]");
  // Nothing is added to the vault.
  EXPECT_EQ(vault_copy(*engine).entries.size(), 1u);
}

TEST_F(HookEventsTest, KeyLabelsAndExplainJobsUseTheVault) {
  add_entries({entry("API_KEY_1", std::string(kAwsKey), "AWS access key ID", 1, 1)});
  const mirq::vault::Vault vault = vault_copy(*engine);
  EXPECT_EQ(engine::record::key_labels({"API_KEY_1", "{{API_KEY_1}}", "TOKEN_4"}, vault),
            (std::vector<std::string>{"AWS access key ID", "AWS access key ID", ""}));

  mirq::Decision d;
  d.kind = mirq::DecisionKind::ask;
  d.risk.tier = mirq::RiskTier::high;
  d.risk.headline = "Sends " + std::string(kAwsKey);
  d.risk.factors = {{"f1", "Uses " + std::string(kGithubToken), 10}};
  d.verdicts = {{"SECRET_EGRESS", "sends a secret", {0}, mirq::HostAction::ask}};
  d.action.summary = "curl " + std::string(kAwsKey);
  const engine::localai_job::ExplainJob job =
      build_explain_job(vault, *engine->detectors(), "Bash", d, "req-1", std::nullopt);
  EXPECT_EQ(job.tool, "Bash");
  EXPECT_EQ(job.action, "curl {{API_KEY_1}}");
  EXPECT_EQ(job.decision, "ask");
  EXPECT_EQ(job.tier, "high");
  EXPECT_EQ(job.headline, "Sends {{API_KEY_1}}");
  EXPECT_EQ(job.reasons, (std::vector<std::string>{"Uses [TOKEN]", "sends a secret"}));
  EXPECT_EQ(job.request_id, "req-1");
  EXPECT_EQ(job.activity_id, std::nullopt);
}

TEST(DecisionRuleIds, AskAndDenyRulesThenNewVerdictCodes) {
  mirq::Decision d;
  d.rules = {{"commands.ask:git push", "r", mirq::HostAction::ask},
             {"network.allowed:github.com", "r", mirq::HostAction::allow},
             {"filesystem.blockedRead:.env", "r", mirq::HostAction::deny},
             {"commands.ask:git push", "r", mirq::HostAction::deny}};
  d.verdicts = {{"SECRET_EGRESS", "r", {}, mirq::HostAction::deny},
                {"filesystem.blockedRead:.env", "r", {}, mirq::HostAction::ask},
                {"SECRET_EGRESS", "r", {}, mirq::HostAction::ask}};
  EXPECT_EQ(decision_rule_ids(d),
            (std::vector<std::string>{"commands.ask:git push", "filesystem.blockedRead:.env",
                                      "SECRET_EGRESS"}));
  EXPECT_TRUE(decision_rule_ids(mirq::Decision{}).empty());
}

TEST(JsonHelpers, CanonicalDigestAndStringsDepthFirst) {
  EXPECT_EQ(json_sha256(parse(R"({"b":1,"a":[true,"x"]})")),
            mirq::audit::sha256_hex(R"({"a":[true,"x"],"b":1})"));
  EXPECT_EQ(json_sha256(parse("{}")).size(), 64u);
  EXPECT_EQ(collect_strings(parse(R"({"z":"1","a":["2",{"k":"3"},4,null],"m":"5"})")),
            (std::vector<std::string>{"1", "2", "3", "5"}));
  EXPECT_EQ(collect_strings(parse(R"("only")")), std::vector<std::string>{"only"});
  EXPECT_TRUE(collect_strings(parse("[1,false,null]")).empty());
}

TEST_F(HookEventsTest, MaskPromptStoresNewValuesInTheEngineVault) {
  const mirq::mask::MaskResult r =
      mask_prompt(*engine, *engine->detectors(), "token " + std::string(kGithubToken), {"hook", 5});
  EXPECT_EQ(r.text, "token {{TOKEN_1}}");
  EXPECT_EQ(r.newKeys, std::vector<std::string>{"TOKEN_1"});
  const mirq::vault::Vault v = vault_copy(*engine);
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].source, "hook");
  EXPECT_EQ(v.entries[0].created, 5u);
}

}  // namespace
}  // namespace mirq::relay::hookevents
