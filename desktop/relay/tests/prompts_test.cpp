#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/audit.hpp"
#include "core/mask.hpp"
#include "core/policy_json.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::relay::prompts {
namespace {

namespace json = boost::json;
using testing::TempDir;

const testing::PrivateFolders kFolders{true};

constexpr std::string_view kAwsKey = "AKIAZ7R2M4Q5T3W6Y2PL";
constexpr std::string_view kGithubToken = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ";
constexpr std::string_view kGateway = "http://127.0.0.1:47821/t/abc";
constexpr std::string_view kNotice =
    "Mirq: this session is not using the Mirq gateway (its ANTHROPIC_BASE_URL points elsewhere, "
    "probably a project setting), so prompts are not masked. Mirq still blocks prompts that "
    "contain secrets.";
constexpr std::string_view kReasonEnd =
    " is ready in Mirq: send that instead and Claude gets the same request without the real "
    "values, which Mirq fills back in locally when they are needed.";

const engine::PrivacyEvent& privacy_at(const engine::effects::HookOutcome& o, std::size_t i) {
  return std::get<engine::PrivacyEvent>(o.effects.events.at(i));
}
const stores::activity::ActivityEntry& activity_at(const engine::effects::HookOutcome& o,
                                                   std::size_t i) {
  return std::get<stores::activity::ActivityEntry>(o.effects.events.at(i));
}

class PromptTest : public ::testing::Test {
 protected:
  PromptTest() : audit(dir.str()) { make_engine(mirq::default_policy()); }

  void make_engine(mirq::Policy policy) {
    engine::EngineInit init;
    init.policy = std::move(policy);
    init.home = dir.str("home");
    init.audit = &audit;
    engine = std::make_unique<engine::Engine>(std::move(init));
  }

  json::value event(std::string_view session, std::string_view prompt,
                    std::string_view base_url = "https://api.anthropic.com") {
    json::object ev;
    ev["hook_event_name"] = "UserPromptSubmit";
    ev["session_id"] = session;
    ev["cwd"] = dir.str("work/proj");
    ev["prompt"] = prompt;
    ev["mirq_env"] = {{"anthropicBaseUrl", base_url}};
    return ev;
  }

  engine::effects::HookOutcome submit(const json::value& ev, bool configured = false,
                                      std::string_view url = kGateway) {
    return hookevents::handle_hook_event(*engine, url, configured, ev);
  }

  std::size_t vault_size() { return hookevents::vault_copy(*engine).entries.size(); }

  TempDir dir;
  stores::auditlog::Block audit;
  std::unique_ptr<engine::Engine> engine;
};

// ---- gateway path ----

TEST_F(PromptTest, GatewaySessionHasItsPromptMaskedWithoutAnswer) {
  const std::string url = std::string(kGateway) + "/v1";
  engine::effects::HookOutcome o = submit(event("g1", "key " + std::string(kAwsKey), url), true);
  EXPECT_FALSE(o.hook_output);
  EXPECT_EQ(o.masked_prompt, "key {{API_KEY_1}}");
  EXPECT_TRUE(o.effects.receipts.empty());
  EXPECT_TRUE(o.effects.vault_dirty);
  ASSERT_EQ(o.effects.events.size(), 1u);
  const auto& p = privacy_at(o, 0);
  EXPECT_EQ(p.source, "gateway");
  EXPECT_EQ(p.direction, "masked");
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(p.labels, std::vector<std::string>{"AWS access key ID"});
  EXPECT_EQ(p.newKeys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(p.sessionId, "g1");
  EXPECT_FALSE(p.maskedPrompt);

  // Nothing to mask: nothing at all, and no bypass notice on this path.
  engine::effects::HookOutcome plain = submit(event("g1", "hello", url), true);
  EXPECT_FALSE(plain.hook_output || plain.masked_prompt);
  EXPECT_TRUE(plain.effects.empty());
}

// ---- bypass notice ----

TEST_F(PromptTest, BypassNoticeOncePerSessionAndAgainAfterSessionEnd) {
  ASSERT_EQ(kNotice.size(), 194u);
  engine::effects::HookOutcome first = submit(event("b1", "hello"), true);
  ASSERT_TRUE(first.hook_output);
  EXPECT_EQ(json::serialize(*first.hook_output),
            json::serialize(json::object{{"systemMessage", kNotice}}));
  ASSERT_EQ(first.effects.events.size(), 1u);
  const auto& a = activity_at(first, 0);
  EXPECT_EQ(a.sessionId, "b1");
  EXPECT_EQ(a.project, "proj");
  EXPECT_EQ(a.event, "UserPromptSubmit");
  EXPECT_EQ(a.tool, "");
  EXPECT_EQ(a.summary, "Session bypasses the Mirq gateway");
  EXPECT_EQ(a.verdict, "defer");
  EXPECT_EQ(a.tier, "medium");
  EXPECT_EQ(a.score, 30);
  EXPECT_EQ(a.headline, kNotice);
  EXPECT_EQ(a.rules, std::vector<std::string>{"GATEWAY_BYPASS"});
  EXPECT_TRUE(a.keys.empty());
  EXPECT_TRUE(first.effects.receipts.empty());

  EXPECT_TRUE(submit(event("b1", "hello again"), true).effects.empty());
  EXPECT_FALSE(submit(event("b1", "hello again"), true).hook_output);
  // Another session is told on its own.
  EXPECT_TRUE(submit(event("b2", "hi"), true).hook_output);

  hookevents::handle_hook_event(
      *engine, kGateway, false,
      json::parse(R"({"hook_event_name":"SessionEnd","session_id":"b1"})"));
  EXPECT_TRUE(submit(event("b1", "back"), true).hook_output);
}

TEST_F(PromptTest, NoNoticeWithoutAConfiguredGateway) {
  for (int i = 0; i < 2; ++i) {
    engine::effects::HookOutcome o = submit(event("n1", "hello"), false);
    EXPECT_FALSE(o.hook_output);
    EXPECT_TRUE(o.effects.empty());
  }
  // Nor a missing prompt with a configured gateway once the session was told.
  submit(event("n2", ""), true);
  json::value no_prompt =
      json::parse(R"({"hook_event_name":"UserPromptSubmit","session_id":"n2"})");
  EXPECT_FALSE(submit(no_prompt, true).hook_output);
}

// ---- the hold ----

TEST_F(PromptTest, PromptWithOneSecretIsHeldWithAMaskedCopy) {
  const std::string prompt = "deploy with " + std::string(kAwsKey) + " please";
  engine::effects::HookOutcome o = submit(event("h1", prompt), true);
  ASSERT_TRUE(o.hook_output);
  const std::string reason =
      "Mirq held this prompt back because it contains a secret (AWS access key ID). A masked "
      "copy with placeholders such as {{API_KEY_1}}" +
      std::string(kReasonEnd);
  EXPECT_EQ(json::serialize(*o.hook_output),
            json::serialize(json::object{
                {"decision", "block"},
                {"reason", reason},
                {"hookSpecificOutput",
                 {{"hookEventName", "UserPromptSubmit"}, {"suppressOriginalPrompt", true}}}}));
  EXPECT_EQ(o.masked_prompt, "deploy with {{API_KEY_1}} please");
  EXPECT_TRUE(o.effects.vault_dirty);

  // The bypass entry, then the hold's privacy event and activity entry.
  ASSERT_EQ(o.effects.events.size(), 3u);
  EXPECT_EQ(activity_at(o, 0).rules, std::vector<std::string>{"GATEWAY_BYPASS"});
  const auto& p = privacy_at(o, 1);
  EXPECT_EQ(p.source, "hook");
  EXPECT_EQ(p.direction, "blocked_prompt");
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.labels, std::vector<std::string>{"AWS access key ID"});
  EXPECT_EQ(p.maskedPrompt, "deploy with {{API_KEY_1}} please");
  const auto& a = activity_at(o, 2);
  EXPECT_EQ(a.summary, "deploy with {{API_KEY_1}} please");
  EXPECT_EQ(a.verdict, "blocked_prompt");
  EXPECT_EQ(a.tier, "high");
  EXPECT_EQ(a.score, 60);
  EXPECT_EQ(a.headline, "Prompt held back: it contains a secret");
  EXPECT_EQ(a.rules, std::vector<std::string>{"privacy.blockSecretPrompts"});
  EXPECT_EQ(a.keys, std::vector<std::string>{"API_KEY_1"});

  ASSERT_EQ(o.effects.receipts.size(), 1u);
  const mirq::audit::Receipt& r = o.effects.receipts[0];
  EXPECT_EQ(r.sessionId, "h1");
  EXPECT_EQ(r.event, "UserPromptSubmit");
  EXPECT_EQ(r.tool, "");
  EXPECT_EQ(r.summary, "deploy with {{API_KEY_1}} please");
  EXPECT_EQ(r.inputSha256, mirq::audit::sha256_hex(prompt));
  EXPECT_EQ(r.verdict, "blocked_prompt");
  EXPECT_EQ(r.tier, "high");
  EXPECT_EQ(r.score, 60);
  EXPECT_EQ(r.rules, std::vector<std::string>{"privacy.blockSecretPrompts"});
  EXPECT_EQ(r.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(r.policyDigest, mirq::policy_digest(mirq::default_policy()));
  EXPECT_EQ(r.seq, 0u);
  EXPECT_TRUE(r.prevHash.empty() && r.hash.empty());
}

TEST_F(PromptTest, HeldPromptWithTwoKindsListsBothLabels) {
  const std::string prompt =
      std::string(kAwsKey) + " and " + std::string(kGithubToken) + " and " + std::string(kAwsKey);
  engine::effects::HookOutcome o = submit(event("h2", prompt));
  ASSERT_TRUE(o.hook_output);
  EXPECT_EQ(o.hook_output->at("reason").as_string(),
            "Mirq held this prompt back because it contains 2 kinds of sensitive values (AWS "
            "access key ID, GitHub token). A masked copy with placeholders such as {{API_KEY_1}}" +
                std::string(kReasonEnd));
  // Without a notice the events are the privacy event and the activity entry only.
  ASSERT_EQ(o.effects.events.size(), 2u);
  EXPECT_EQ(privacy_at(o, 0).count, 3u);
  EXPECT_EQ(privacy_at(o, 0).keys, (std::vector<std::string>{"API_KEY_1", "TOKEN_1"}));
}

TEST_F(PromptTest, HeldPromptWithoutGatewayUrlSuggestsTheGateway) {
  engine::effects::HookOutcome o = submit(event("h3", std::string(kAwsKey)), false, "");
  ASSERT_TRUE(o.hook_output);
  const std::string reason(o.hook_output->at("reason").as_string());
  EXPECT_TRUE(reason.ends_with(std::string(kReasonEnd) +
                               " Turn on the Mirq gateway to have prompts masked automatically."));
}

TEST_F(PromptTest, WhatIsAndIsNotHeld) {
  {
    // Personal data alone is no secret.
    engine::effects::HookOutcome o = submit(event("w1", "write to alice.wong@acme-corp.net"));
    EXPECT_FALSE(o.hook_output || o.masked_prompt);
    EXPECT_TRUE(o.effects.empty());
    EXPECT_EQ(vault_size(), 0u);
  }
  {
    // A value the vault already holds, though no detector finds it, is.
    const mirq::mask::MaskResult stored = hookevents::mask_prompt(
        *engine, *engine->detectors(), "carol.diaz@acme-corp.net", {"hook", 1});
    ASSERT_EQ(stored.keys, std::vector<std::string>{"EMAIL_1"});
    {
      std::lock_guard lock(engine->vault->mutex);
      engine->vault->vault.entries[0].value = "orion-seven";
      mirq::vault::discard_caches(engine->vault->vault);
    }
    engine::effects::HookOutcome o = submit(event("w2", "codename orion-seven"));
    ASSERT_TRUE(o.hook_output);
    EXPECT_EQ(o.masked_prompt, "codename {{EMAIL_1}}");
    EXPECT_FALSE(o.effects.vault_dirty);
    EXPECT_TRUE(std::string(o.hook_output->at("reason").as_string())
                    .starts_with("Mirq held this prompt back because it contains a secret "
                                 "(Email address). A masked copy with placeholders such as "
                                 "{{EMAIL_1}} is ready"));
  }
}

TEST_F(PromptTest, BlockingSwitchedOffLetsTheSecretPass) {
  mirq::Policy policy = mirq::default_policy();
  policy.privacy.blockSecretPromptsWithoutGateway = false;
  make_engine(policy);
  engine::effects::HookOutcome o = submit(event("off", "key " + std::string(kAwsKey)));
  EXPECT_FALSE(o.hook_output || o.masked_prompt);
  EXPECT_TRUE(o.effects.empty());
  EXPECT_EQ(vault_size(), 0u);
}

TEST_F(PromptTest, MonitorModeRecordsTheSecretWithoutHolding) {
  mirq::Policy policy = mirq::default_policy();
  policy.mode = mirq::PolicyMode::monitor;
  make_engine(policy);
  engine::effects::HookOutcome o = submit(event("m1", "key " + std::string(kAwsKey)), true);
  EXPECT_FALSE(o.hook_output);  // the notice too is only in its activity entry
  EXPECT_TRUE(o.effects.receipts.empty());
  ASSERT_EQ(o.effects.events.size(), 2u);
  EXPECT_EQ(activity_at(o, 0).rules, std::vector<std::string>{"GATEWAY_BYPASS"});
  const auto& a = activity_at(o, 1);
  EXPECT_EQ(a.verdict, "defer");
  EXPECT_EQ(a.tier, "high");
  EXPECT_EQ(a.score, 60);
  EXPECT_EQ(a.headline, "Monitor mode: this prompt contains a secret and would have been blocked");
  EXPECT_EQ(a.rules, std::vector<std::string>{"privacy.blockSecretPrompts"});
  EXPECT_EQ(a.keys, std::vector<std::string>{"API_KEY_1"});
  EXPECT_EQ(a.summary, "key {{API_KEY_1}}");
}

// ---- a session left at the port the gateway moved from ----

// The gateway listens on 47821 (kGateway); it was elsewhere when the session's URL was written.
TEST_F(PromptTest, OurTokenAtAnotherPortIsHeldNamingBothPorts) {
  const std::string reason =
      "Mirq held this prompt back: Mirq's gateway now listens on port 47821, but this Claude Code "
      "session sends its requests to port 47800, where another program may be listening. Apply "
      "protection again in Mirq's settings so Claude Code uses the new port, then restart Claude "
      "Code and send your prompt again.";
  struct Case {
    std::string base_url;
    bool held;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47800/t/abc", true},     {" http://localhost:47800/t/abc/v1 ", true},
      {"http://127.0.0.1:47821/t/abc/v1", false},  // the gateway's own: masked
      {"http://127.0.0.1:47800/t/other", false},   // another gateway's token
      {"https://api.anthropic.com", false},        // direct
  };
  for (const Case& c : cases) {
    engine::effects::HookOutcome o = submit(event("mv", "hello", c.base_url), true);
    const bool held = o.hook_output && o.hook_output->as_object().contains("decision");
    EXPECT_EQ(held, c.held) << c.base_url;
  }

  // Held whatever the prompt holds: the secret is neither masked into the vault nor recorded.
  const std::string prompt = "deploy with " + std::string(kAwsKey);
  engine::effects::HookOutcome o =
      submit(event("mv2", prompt, "http://127.0.0.1:47800/t/abc"), true);
  ASSERT_TRUE(o.hook_output);
  EXPECT_EQ(json::serialize(*o.hook_output),
            json::serialize(json::object{
                {"decision", "block"},
                {"reason", reason},
                {"hookSpecificOutput",
                 {{"hookEventName", "UserPromptSubmit"}, {"suppressOriginalPrompt", false}}}}));
  EXPECT_FALSE(o.masked_prompt);
  EXPECT_FALSE(o.effects.vault_dirty);
  EXPECT_EQ(vault_size(), 0u);
  ASSERT_EQ(o.effects.events.size(), 1u);
  const auto& a = activity_at(o, 0);
  EXPECT_EQ(a.summary, "Session sends to the Mirq gateway's old port");
  EXPECT_EQ(a.verdict, "blocked_prompt");
  EXPECT_EQ(a.tier, "high");
  EXPECT_EQ(a.score, 60);
  EXPECT_EQ(a.headline, reason);
  EXPECT_EQ(a.rules, std::vector<std::string>{"GATEWAY_PORT_MOVED"});
  ASSERT_EQ(o.effects.receipts.size(), 1u);
  const mirq::audit::Receipt& r = o.effects.receipts[0];
  EXPECT_EQ(r.summary, "Session sends to the Mirq gateway's old port");
  EXPECT_EQ(r.inputSha256, mirq::audit::sha256_hex(prompt));
  EXPECT_EQ(r.verdict, "blocked_prompt");
  EXPECT_EQ(r.rules, std::vector<std::string>{"GATEWAY_PORT_MOVED"});

  // Monitor mode holds it too: nothing would mask what goes to the old port.
  mirq::Policy policy = mirq::default_policy();
  policy.mode = mirq::PolicyMode::monitor;
  make_engine(policy);
  EXPECT_TRUE(submit(event("mv3", "hello", "http://127.0.0.1:47800/t/abc")).hook_output);
  // Without a gateway URL of our own nothing has moved.
  EXPECT_FALSE(
      submit(event("mv4", "hello", "http://127.0.0.1:47800/t/abc"), false, "").hook_output);
}

// ---- placeholder note ----

TEST_F(PromptTest, KnownPlaceholderGetsANote) {
  hookevents::mask_prompt(*engine, *engine->detectors(), std::string(kAwsKey), {"hook", 1});
  engine::effects::HookOutcome o = submit(event("p1", "use {{API_KEY_1}} and {{API_KEY_7}}"), true);
  ASSERT_TRUE(o.hook_output);
  std::string note;
  {
    std::lock_guard lock(engine->vault->mutex);
    note = mirq::mask::privacy_note(engine->vault->vault, std::vector<std::string>{"API_KEY_1"});
  }
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(json::serialize(*o.hook_output),
            json::serialize(
                json::object{{"hookSpecificOutput",
                              {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", note}}},
                             {"systemMessage", kNotice}}));
  EXPECT_FALSE(o.masked_prompt);
  // An unknown placeholder gets nothing.
  EXPECT_FALSE(submit(event("p2", "use {{API_KEY_7}}")).hook_output);
}

// ---- deep scan ----

TEST_F(PromptTest, DeepScanIsQueuedOnlyWhenSwitchedOn) {
  struct Case {
    bool enabled;
    bool prompts;
    std::string prompt;
    bool queued;
  };
  const std::string secret = "key " + std::string(kAwsKey);
  const std::vector<Case> cases = {
      {true, true, "hello world", true}, {true, true, secret, true},
      {true, true, " \n\t ", false},     {true, true, "", false},
      {false, true, "hello", false},     {true, false, "hello", false},
  };
  for (const Case& c : cases) {
    mirq::Policy policy = mirq::default_policy();
    policy.localAi.enabled = c.enabled;
    policy.localAi.deepScanPrompts = c.prompts;
    make_engine(policy);
    engine::effects::HookOutcome o = submit(event("d1", c.prompt));
    ASSERT_EQ(o.effects.local_ai_jobs.size(), c.queued ? 1u : 0u) << c.prompt;
    if (c.queued) {
      const auto& job = std::get<engine::localai_job::ScanJob>(o.effects.local_ai_jobs[0]);
      EXPECT_EQ(job.text, c.prompt);  // unmasked, as received
      EXPECT_EQ(job.session_id, "d1");
    }
  }
  // The gateway path queues it too.
  mirq::Policy policy = mirq::default_policy();
  policy.localAi.enabled = true;
  make_engine(policy);
  engine::effects::HookOutcome o = submit(event("d2", "hello", std::string(kGateway)));
  EXPECT_EQ(o.effects.local_ai_jobs.size(), 1u);
}

}  // namespace
}  // namespace mirq::relay::prompts
