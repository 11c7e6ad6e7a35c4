#include "desktop/relay/extension.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/json_write.hpp"

namespace mirq::relay::extension {
namespace {

namespace json = boost::json;
using testing::TempDir;

constexpr std::string_view kGithub = "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";

struct PrivateFolders {
  TempDir dir;
  PrivateFolders() {
    setenv("MIRQ_DATA_DIR", dir.str("data").c_str(), 1);
    setenv("MIRQ_CONFIG_DIR", dir.str("config").c_str(), 1);
  }
};
const PrivateFolders kFolders;

json::value parse(std::string_view text) { return json::parse(text); }
std::string compact(const json::value& v) { return mirq::json::to_compact(v); }

class FakeModel final : public LocalModel {
 public:
  bool probe_reachable(engine::Engine&, const mirq::LocalAiConfig&) override {
    ++probes;
    return true;
  }
  std::vector<std::string> scan_and_learn(engine::Engine&, std::string_view,
                                          std::optional<net::model_http::TimePoint>) override {
    ++quick_scans;
    return adds;
  }
  std::vector<std::string> deep_scan(engine::Engine&, std::string_view,
                                     std::optional<net::model_http::TimePoint>) override {
    ++deep_scans;
    return adds;
  }
  int probes = 0;
  int quick_scans = 0;
  int deep_scans = 0;
  std::vector<std::string> adds;
};

class ExtensionTest : public ::testing::Test {
 protected:
  explicit ExtensionTest(mirq::Policy policy = mirq::default_policy()) : audit(dir.str()) {
    engine::EngineInit init;
    init.policy = std::move(policy);
    init.audit = &audit;
    init.local_ai_runner = [this](const engine::AppHandle&, engine::localai_job::LocalAiJob job) {
      jobs.push_back(std::move(job));
    };
    engine = std::make_shared<engine::Engine>(std::move(init));
    app.manage(engine);
    app.set_sink([this](std::string_view name, const json::value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), compact(payload));
    });
  }

  engine::effects::HookOutcome op(std::string_view message) {
    return handle_browser_op(
        *engine,
        parse(std::string(
                  R"({"hook_event_name":"MirqExtension","mirq_wants_reply":true,"message":)") +
              std::string(message) + "}"));
  }
  static std::string reply(const engine::effects::HookOutcome& o) {
    return compact(*o.hook_output);
  }

  std::string add_secret(std::string_view value, std::string_view label = "GitHub token") {
    std::lock_guard lock(engine->vault->mutex);
    return *mirq::vault::assign_placeholder(engine->vault->vault, value, "GITHUB_TOKEN", label,
                                            mirq::vault::Category::secret, std::nullopt, "test", 1);
  }

  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }

  TempDir dir;
  stores::auditlog::Block audit;
  std::shared_ptr<engine::Engine> engine;
  engine::AppHandle app;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<engine::localai_job::LocalAiJob> jobs;  // what the engine's runner was handed
};

TEST_F(ExtensionTest, RepliesOfThePlainOps) {
  struct Case {
    std::string message;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"op":"hello"})", R"({"ok":true,"app":"mirq","version":"0.1.1"})"},
      {R"({"op":"Hello"})", R"({"ok":false,"error":"unknown op"})"},
      {R"({"op":"policy"})", R"({"ok":false,"error":"unknown op"})"},  // the relay answers it
      {R"({"op":"deepscan"})", R"({"ok":false,"error":"unknown op"})"},
      {R"({"op":""})", R"({"ok":false,"error":"missing op"})"},
      {R"({})", R"({"ok":false,"error":"missing op"})"},
      {R"({"op":7})", R"({"ok":false,"error":"missing op"})"},
      {R"({"op":"mask"})", R"({"ok":true,"text":"","report":{"count":0,"keys":[],"newKeys":[]}})"},
      {R"({"op":"rehydrate","text":"plain"})", R"({"ok":true,"text":"plain","keys":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    engine->extension_seen.store(0);
    const engine::effects::HookOutcome o = op(c.message);
    EXPECT_EQ(reply(o), c.reply);
    EXPECT_TRUE(o.effects.empty());
    EXPECT_FALSE(o.decision || o.masked_prompt);
    EXPECT_GT(engine->extension_seen.load(), 0u);  // every op, the failing ones too
  }
  // A request without a message object is read from its own top level.
  EXPECT_EQ(reply(handle_browser_op(*engine, parse(R"({"hook_event_name":"MirqExtension",)"
                                                   R"("message":"x","op":"hello"})"))),
            R"({"ok":true,"app":"mirq","version":"0.1.1"})");
}

TEST_F(ExtensionTest, MaskRecordsABrowserEventAndWakesTheWriterForNewValues) {
  const std::string text = "token " + std::string(kGithub) + " here";
  engine::effects::HookOutcome first =
      op(compact(json::object{{"op", "mask"}, {"text", text}, {"site", "chat.example"}}));
  EXPECT_EQ(reply(first), R"({"ok":true,"text":"token {{TOKEN_1}} here","report":{"count":1,)"
                          R"("keys":["TOKEN_1"],"newKeys":["TOKEN_1"]}})");
  EXPECT_TRUE(first.effects.vault_dirty);
  ASSERT_EQ(first.effects.events.size(), 2u);
  const auto& privacy = std::get<engine::PrivacyEvent>(first.effects.events[0]);
  EXPECT_EQ(compact(engine::privacy_event_json(privacy)),
            R"({"source":"browser","direction":"masked","count":1,"keys":["TOKEN_1"],)"
            R"("labels":["GitHub token"],"newKeys":[],"sessionId":null,"maskedPrompt":null})");
  const auto& entry = std::get<stores::activity::ActivityEntry>(first.effects.events[1]);
  EXPECT_EQ(entry.event, "Browser");
  EXPECT_EQ(entry.project, "chat.example");
  EXPECT_EQ(entry.tool, "chat.example");
  EXPECT_EQ(entry.summary, "Masked 1 value(s) sent to chat.example");
  EXPECT_EQ(entry.headline, entry.summary);
  EXPECT_EQ(entry.verdict, "masked");
  EXPECT_EQ(entry.tier, "low");
  EXPECT_EQ(entry.sessionId, "");
  ASSERT_EQ(first.effects.receipts.size(), 1u);
  const mirq::audit::Receipt& r = first.effects.receipts[0];
  EXPECT_EQ(r.event, "Browser");
  EXPECT_EQ(r.summary, "masked (1)");
  EXPECT_EQ(r.verdict, "masked");
  EXPECT_EQ(r.inputSha256, "");
  EXPECT_EQ(r.policyDigest, mirq::policy_digest(*engine->policy()));
  EXPECT_EQ(r.keys, mirq::StringList{"TOKEN_1"});

  // The same value again: recorded, but nothing new for the writer.
  engine::effects::HookOutcome again = op(compact(json::object{{"op", "mask"}, {"text", text}}));
  EXPECT_FALSE(again.effects.vault_dirty);
  EXPECT_EQ(again.effects.receipts.size(), 1u);
  // Nothing found: no records at all.
  EXPECT_TRUE(op(R"({"op":"mask","text":"hello world"})").effects.empty());
}

TEST_F(ExtensionTest, RehydrateListsEachKnownKeyOnceAndLeavesTheVaultAlone) {
  const std::string a = add_secret(kGithub);
  const std::string b = add_secret("ghp_9zY8xW7vU6tS5rQ4pO3nM2lK1jI0hG9fE8dC");
  const std::vector<mirq::vault::Entry> before = engine->vault->vault.entries;
  const engine::effects::HookOutcome o = op(compact(
      json::object{{"op", "rehydrate"},
                   {"text", "{{" + b + "}} {{" + a + "}} {{" + b + "}} {{GITHUB_TOKEN_9}}"}}));
  const json::value r = *o.hook_output;
  EXPECT_EQ(r.at("text").as_string(), "ghp_9zY8xW7vU6tS5rQ4pO3nM2lK1jI0hG9fE8dC " +
                                          std::string(kGithub) +
                                          " ghp_9zY8xW7vU6tS5rQ4pO3nM2lK1jI0hG9fE8dC "
                                          "{{GITHUB_TOKEN_9}}");
  EXPECT_EQ(compact(r.at("keys")), R"([")" + b + R"(",")" + a + R"("])");
  EXPECT_EQ(engine->vault->vault.entries, before);
  EXPECT_TRUE(o.effects.empty());
}

TEST_F(ExtensionTest, VaultGivesTheWholeDocument) {
  add_secret(kGithub);
  const json::value r = *op(R"({"op":"vault"})").hook_output;
  EXPECT_TRUE(r.at("ok").as_bool());
  const json::value& entries = r.at("vault").at("entries");
  ASSERT_EQ(entries.as_array().size(), 1u);
  EXPECT_EQ(entries.as_array()[0].at("value").as_string(), kGithub);
}

TEST_F(ExtensionTest, EventKindsCountsKeysAndSites) {
  const std::string known = add_secret(kGithub);
  struct Case {
    std::string message;
    std::string summary;  // the activity entry's
    std::string verdict;
    std::string receipt_summary;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {R"({"op":"event","kind":"blocked","site":"s","count":2})",
       "Blocked a message to s that carried a secret", "blocked_prompt", "blocked (2)", 2},
      {R"({"op":"event","kind":"upload","site":"s","count":1})", "Sanitized a file uploaded to s",
       "masked", "upload (1)", 1},
      {R"({"op":"event","kind":"Pasted","site":"s","count":0})", "Masked 0 value(s) sent to s",
       "masked", "Pasted (0)", 0},
      {R"({"op":"event","site":"s","count":-2})", "Masked 0 value(s) sent to s", "masked", " (0)",
       0},
      {R"({"op":"event","site":"s","count":2.5})", "Masked 0 value(s) sent to s", "masked", " (0)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const engine::effects::HookOutcome o = op(c.message);
    EXPECT_EQ(reply(o), R"({"ok":true})");
    ASSERT_EQ(o.effects.events.size(), 2u);
    const auto& privacy = std::get<engine::PrivacyEvent>(o.effects.events[0]);
    EXPECT_EQ(privacy.direction, c.verdict);
    EXPECT_EQ(privacy.count, c.count);
    const auto& entry = std::get<stores::activity::ActivityEntry>(o.effects.events[1]);
    EXPECT_EQ(entry.summary, c.summary);
    EXPECT_EQ(entry.verdict, c.verdict);
    ASSERT_EQ(o.effects.receipts.size(), 1u);
    EXPECT_EQ(o.effects.receipts[0].summary, c.receipt_summary);
    EXPECT_FALSE(o.effects.vault_dirty);
  }

  // Unknown keys and non-strings are left out of all three records.
  const engine::effects::HookOutcome o = op(R"({"op":"event","kind":"masked","site":"s","count":3,)"
                                            R"("keys":["NOPE_1",7,")" +
                                            known + R"(",null]})");
  const auto& privacy = std::get<engine::PrivacyEvent>(o.effects.events[0]);
  EXPECT_EQ(privacy.keys, std::vector<std::string>{known});
  EXPECT_EQ(privacy.labels, std::vector<std::string>{"GitHub token"});
  EXPECT_EQ(std::get<stores::activity::ActivityEntry>(o.effects.events[1]).keys,
            std::vector<std::string>{known});
  EXPECT_EQ(o.effects.receipts[0].keys, mirq::StringList{known});

  // Sites are cut to 120 bytes on a character boundary.
  const std::string ascii(200, 's');
  std::string site = std::string(119, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 120 and 121
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {ascii, std::string(120, 's') + "\xE2\x80\xA6"},
           {site, std::string(119, 'a') + "\xE2\x80\xA6"},
           {std::string(120, 'x'), std::string(120, 'x')}}) {
    const engine::effects::HookOutcome e =
        op(compact(json::object{{"op", "event"}, {"kind", "masked"}, {"site", given}}));
    EXPECT_EQ(std::get<stores::activity::ActivityEntry>(e.effects.events[1]).project, kept);
    EXPECT_EQ(e.effects.receipts[0].tool, kept);
  }
}

mirq::Policy local_ai_policy(bool enabled) {
  mirq::Policy p = mirq::default_policy();
  p.localAi.enabled = enabled;
  p.localAi.model = "  gemma3:4b\xE3\x80\x80";
  return p;
}

class LocalAiOff : public ExtensionTest {
 protected:
  LocalAiOff() : ExtensionTest(local_ai_policy(false)) {}
};
class LocalAiOn : public ExtensionTest {
 protected:
  LocalAiOn() : ExtensionTest(local_ai_policy(true)) {}
};

TEST_F(LocalAiOff, PolicyAnswerWithoutAskingTheModel) {
  FakeModel model;
  const json::object answer = policy_answer(*engine, model);
  EXPECT_EQ(model.probes, 0);
  EXPECT_EQ(compact(answer.at("localAi")),
            R"({"enabled":false,"reachable":false,"model":"gemma3:4b","waitForPromptScan":false})");
  EXPECT_EQ(compact(answer.at("detector")),
            compact(mirq::detector_config_to_value(engine->policy()->privacy.detector)));
  EXPECT_EQ(answer.begin()->key(), "ok");
  // Deep scans are off with the model.
  EXPECT_EQ(compact(deep_scan_answer(app, *engine, parse(R"({"text":"x","wait":true})"), model)),
            R"({"ok":true,"enabled":false,"added":[]})");
  EXPECT_EQ(model.quick_scans + model.deep_scans, 0);
}

TEST_F(LocalAiOn, PolicyAndDeepScan) {
  FakeModel model;
  EXPECT_TRUE(policy_answer(*engine, model).at("localAi").at("reachable").as_bool());
  EXPECT_EQ(model.probes, 1);
  // The stand-in is never reachable.
  EXPECT_FALSE(
      policy_answer(*engine, unavailable_local_model()).at("localAi").at("reachable").as_bool());

  // Only white space: nothing to scan, even with the model on.
  EXPECT_EQ(
      compact(deep_scan_answer(app, *engine, parse(R"({"text":" \u3000\n","wait":true})"), model)),
      R"({"ok":true,"enabled":false,"added":[]})");

  // A waited scan that adds nothing records nothing.
  json::object answer =
      deep_scan_answer(app, *engine, parse(R"({"text":"abc","wait":true})"), model);
  EXPECT_EQ(compact(answer.at("added")), "[]");
  EXPECT_TRUE(answer.at("vault").is_object());
  EXPECT_EQ(model.quick_scans, 1);
  EXPECT_TRUE(event_names().empty());

  // One value found: labels against the vault, one LocalAI entry with "value".
  model.adds = {add_secret(kGithub, "Found by AI")};
  const std::string long_text(6001, 'x');
  answer = deep_scan_answer(app, *engine, json::object{{"text", long_text}, {"wait", true}}, model);
  EXPECT_EQ(model.deep_scans, 1);
  EXPECT_EQ(compact(answer.at("added")), R"([{"key":"GITHUB_TOKEN_1","label":"Found by AI"}])");
  const std::vector<stores::activity::ActivityEntry> feed =
      stores::auditlog::recent_activity(audit, 10);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].event, "LocalAI");
  EXPECT_EQ(feed[0].tool, "browser");
  EXPECT_EQ(feed[0].summary, "Local AI found 1 new value to mask: {{GITHUB_TOKEN_1}}");
  EXPECT_EQ(feed[0].headline,
            "Local AI found 1 new value to mask: {{GITHUB_TOKEN_1}} (masked from the next "
            "request on)");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"activity", "protection-changed"}));

  // Not waited: a Scan job with the text and no session.
  answer = deep_scan_answer(app, *engine, parse(R"({"text":"abc"})"), model);
  EXPECT_EQ(compact(answer.at("added")), "[]");
  EXPECT_TRUE(answer.at("queued").as_bool());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<engine::localai_job::ScanJob>(jobs[0]).text, "abc");
  EXPECT_EQ(std::get<engine::localai_job::ScanJob>(jobs[0]).session_id, "");
}

// The engine's Ollama client behind the answers, on a scripted model and a fake clock.
class LocalModelClient : public ::testing::Test, public testing::LocalModelFixture {
 protected:
  LocalModelClient() : LocalModelFixture(enabled()) {}
  static mirq::Policy enabled() {
    mirq::Policy p = testing::policy_with_timeout(20000);
    p.localAi.enabled = true;
    return p;
  }
};

TEST_F(LocalModelClient, ProbeAndADocumentScanThatEndsByTheDeadline) {
  using namespace std::chrono_literals;
  const std::vector<std::string> names = {"Marta Kowalczyk", "Greta Lindqvist", "Jan Nowakowski"};
  transport->set_handler([&](const net::model_http::Request& req) {
    if (req.url.ends_with("/api/tags")) {
      return testing::FakeTransport::reply(200, R"({"models":[{"name":"gemma3:4b"}]})");
    }
    json::array found;
    for (const std::string& n : names) {
      if (req.body.find(n) != std::string::npos) {
        found.push_back(json::object{{"kind", "NAME"}, {"value", n}});
      }
    }
    // Each chunk takes 15 s: the third is cut off when the answer is due.
    return testing::FakeTransport::after(
        *clock, 15s, req,
        testing::FakeTransport::reply(
            200, testing::ollama_reply(compact(json::object{{"findings", found}}))));
  });
  EXPECT_TRUE(policy_answer(*engine, local_model_client()).at("localAi").at("reachable").as_bool());

  std::string doc;
  for (const std::string& n : names) doc += ("Dear " + n).append(3499 - 5 - n.size(), '.') + "\n";
  doc += "the fourth part";
  const auto start = clock->now();
  const json::object answer =
      deep_scan_answer(app, *engine, json::object{{"text", doc}, {"wait", true}},
                       local_model_client(), start + kBrowserScanWait);
  EXPECT_EQ(clock->now() - start, 40s);
  EXPECT_EQ(compact(answer.at("added")),
            R"([{"key":"NAME_1","label":"Person name"},{"key":"NAME_2","label":"Person name"}])");
  EXPECT_EQ(transport->count(), 4u);  // the probe and three chunks
}

}  // namespace
}  // namespace mirq::relay::extension
