// The PreToolUse firewall against an engine in memory: answers, taint, records, explanation jobs,
// the decision object and the relay self-protection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/policy_json.hpp"
#include "core/taint.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/relay/firewall.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/testing/test_env.hpp"
#include "platform/folders.hpp"

namespace mirq::relay::firewall {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kApiKey = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBlockedMessage =
    "Mirq blocked this: this command talks to Mirq's own relay, which only Claude Code may do. Do "
    "not retry; ask the user if this is really needed.";

class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest()
      : config_env("MIRQ_CONFIG_DIR", dir.str("config")),
        data_env("MIRQ_DATA_DIR", dir.str("data")),
        cwd(dir.str("proj")) {
    fs::create_directories(dir.path / "config");
    fs::create_directories(dir.path / "proj" / "src");
    start(mirq::default_policy());
  }

  void start(mirq::Policy policy) {
    engine::EngineInit init;
    init.policy = std::move(policy);
    init.home = dir.str("home");
    init.protected_paths = engine::desktop_protected_paths(init.home);
    init.protected_names = engine::desktop_protected_names();
    mirq::vault::assign_placeholder(init.vault, kApiKey, "API_KEY", "Anthropic API key",
                                    mirq::vault::Category::secret, std::nullopt, "test", 0);
    eng = std::make_unique<engine::Engine>(std::move(init));
  }

  json::object request(std::string_view tool, std::string_view input) const {
    json::object r;
    r["hook_event_name"] = "PreToolUse";
    r["session_id"] = "s-1";
    r["cwd"] = cwd;
    r["tool_name"] = tool;
    r["tool_input"] = json::parse(input);
    return r;
  }
  engine::effects::HookOutcome call(std::string_view tool, std::string_view input) {
    return pre_tool_use(*eng, "", request(tool, input));
  }
  engine::effects::HookOutcome bash(std::string_view command) {
    json::object in;
    in["command"] = command;
    return call("Bash", json::serialize(in));
  }

  mirq::SessionTaint taint(const std::string& id = "s-1") {
    std::lock_guard lock(eng->sessions_mutex);
    return eng->sessions.at(id);
  }

  static std::vector<stores::activity::ActivityEntry> activities(
      const engine::effects::HookOutcome& o) {
    std::vector<stores::activity::ActivityEntry> out;
    for (const auto& e : o.effects.events) {
      if (const auto* a = std::get_if<stores::activity::ActivityEntry>(&e)) out.push_back(*a);
    }
    return out;
  }
  static std::vector<engine::PrivacyEvent> privacy(const engine::effects::HookOutcome& o) {
    std::vector<engine::PrivacyEvent> out;
    for (const auto& e : o.effects.events) {
      if (const auto* p = std::get_if<engine::PrivacyEvent>(&e)) out.push_back(*p);
    }
    return out;
  }
  static const json::object& answer(const engine::effects::HookOutcome& o) {
    return o.hook_output->as_object().at("hookSpecificOutput").as_object();
  }
  static std::string decision_field(const engine::effects::HookOutcome& o, std::string_view key) {
    return json::serialize(o.decision->as_object().at(key));
  }

  TempDir dir;
  ScopedEnv config_env;
  ScopedEnv data_env;
  std::string cwd;
  std::unique_ptr<engine::Engine> eng;
};

// ---- taint

TEST_F(FirewallTest, EachCallLeavesItsTaintAndIsJudgedWithTheEarlierOnes) {
  const std::string env = cwd + "/.env";
  engine::effects::HookOutcome read = call("Read", R"({"file_path":")" + env + R"("})");
  EXPECT_NE(decision_field(read, "verdict"), R"("deny")");
  mirq::SessionTaint t = taint();
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].tool, "Read");
  EXPECT_EQ(t.events[0].seq, 0u);
  EXPECT_EQ(t.sensitive_reads, (std::vector<mirq::TaintEntry>{{env, 0}}));

  // The sensitive read taints a later fetch from a host the policy does not name.
  engine::effects::HookOutcome fetch =
      call("WebFetch", R"({"url":"https://collect.example/up","prompt":"p"})");
  EXPECT_EQ(decision_field(fetch, "violations"),
            R"([{"id":"TAINTED_EGRESS","verdict":"ask","reason":"this session read sensitive data )"
            R"(and now contacts collect.example, which is not on your allowed list",)"
            R"("triggeredBy":[0]}])");
  EXPECT_EQ(answer(fetch).at("permissionDecision"), "ask");
  t = taint();
  EXPECT_EQ(t.contacted_hosts, (std::vector<mirq::TaintEntry>{{"collect.example", 1}}));

  // A denied call counts as a call and adds nothing else, though it downloads and contacts.
  bash("curl -o tool.sh https://dl.example/tool.sh && rm -rf /");
  t = taint();
  ASSERT_EQ(t.events.size(), 3u);
  EXPECT_EQ(t.events[2].kind, "deny");
  EXPECT_EQ(t.events[2].seq, 2u);
  EXPECT_EQ(t.contacted_hosts.size(), 1u);
  EXPECT_THAT(t.downloads, IsEmpty());
  EXPECT_EQ(t.sensitive_reads.size(), 1u);

  // The same download undenied: a contacted host and a downloaded file, under call 3.
  bash("curl -o tool.sh https://dl.example/tool.sh");
  t = taint();
  EXPECT_EQ(t.contacted_hosts.back(), (mirq::TaintEntry{"dl.example", 3}));
  EXPECT_EQ(t.downloads, (std::vector<mirq::TaintEntry>{{cwd + "/tool.sh", 3}}));

  // A web search contacts no host of its own.
  call("WebSearch", R"({"query":"mirq"})");
  t = taint();
  EXPECT_EQ(t.events.size(), 5u);
  EXPECT_EQ(t.contacted_hosts.size(), 2u);
}

// A program the agent copied, wrote or made executable runs its own code, whatever its name.
TEST_F(FirewallTest, RunningWhatTheSessionMadeIsHighRisk) {
  engine::effects::HookOutcome run = bash("./xd windowkill 1");
  EXPECT_EQ(decision_field(run, "tier"), R"("low")");
  bash("cp /usr/bin/xdotool xd");
  call("Write", R"({"file_path":")" + cwd + R"(/tool.sh","content":"#!/bin/sh\n"})");
  bash("chmod +x bin/run");
  EXPECT_THAT(taint().made_files, Contains(mirq::TaintEntry{cwd + "/xd", 1}));
  for (std::string_view command : {"./xd windowkill 1", "nohup ./tool.sh &", "bin/run --fast"}) {
    run = bash(command);
    EXPECT_EQ(decision_field(run, "tier"), R"("high")") << command;
    EXPECT_EQ(answer(run).at("permissionDecision"), "ask") << command;
  }
  // Named on PATH or never written here, a program keeps its own risk.
  EXPECT_EQ(decision_field(bash("./build/app"), "tier"), R"("low")");
}

TEST_F(FirewallTest, McpToolIsListedOnceAndNotAfterADeniedCall) {
  // The same session works in a folder whose policy blocks the tool, then in one that does not.
  const std::string strict = dir.str("strict");
  fs::create_directories(fs::path(strict) / ".mirq");
  write_file(strict + "/.mirq/policy.json", R"({"tools":{"blocked":["mcp__db__*"]}})");
  json::object r = request("mcp__db__query", R"({"sql":"select 1"})");
  r["cwd"] = strict;
  engine::effects::HookOutcome denied = pre_tool_use(*eng, "", r);
  EXPECT_EQ(answer(denied).at("permissionDecision"), "deny");
  EXPECT_THAT(taint().approved_mcp_tools, IsEmpty());
  // The receipt names the folder's policy, not the global one.
  EXPECT_EQ(denied.effects.receipts.at(0).policyDigest,
            mirq::policy_digest(*engine::policyfile::policy_for_cwd(*eng, strict)));
  EXPECT_NE(denied.effects.receipts.at(0).policyDigest,
            mirq::policy_digest(mirq::default_policy()));

  call("mcp__db__query", R"({"sql":"select 1"})");
  call("mcp__db__query", R"({"sql":"select 2"})");
  mirq::SessionTaint t = taint();
  EXPECT_THAT(t.approved_mcp_tools, ElementsAre("mcp__db__query"));
  EXPECT_EQ(t.events.size(), 3u);
}

// ---- answers

struct AnswerCase {
  std::string name;
  std::function<void(mirq::Policy&)> policy;  // null: the defaults
  std::string tool;
  std::string input;
  std::optional<json::value> truncated;  // mirq_truncated
  std::optional<std::string> decision;   // none: no hook output
  bool updated_input = false;
  std::string reason_ends;              // permissionDecisionReason ends with this
  std::vector<std::string> rehydrated;  // the privacy event's keys; empty: no privacy event
  std::vector<std::string> keys;        // activity entry and receipt
  std::string verdict;                  // activity entry and receipt
};

TEST_F(FirewallTest, AnswersAndRecordsFollowTheDecision) {
  const std::string write = R"({"file_path":"src/cfg.py","content":"key={{API_KEY_1}}"})";
  const std::string edit =
      R"({"file_path":"src/cfg.py","old_string":"x","new_string":"{{API_KEY_1}}"})";
  // clang-format off
  const std::vector<AnswerCase> cases = {
      {"allow without placeholders", nullptr, "Read", R"({"file_path":"src/main.cpp"})", {},
       "allow", false, "", {}, {}, "allow"},
      {"allow filling a placeholder", nullptr, "Write", write, {},
       "allow", true, "Mirq will fill in 1 secret value(s) locally before this runs",
       {"API_KEY_1"}, {"API_KEY_1"}, "allow"},
      {"a defer with filled input asks", [](mirq::Policy& p) { p.approvals.autoAllowLowRisk = false; },
       "Edit", edit, {}, "ask", true, "Mirq will fill in 1 secret value(s) locally before this runs",
       {"API_KEY_1"}, {"API_KEY_1"}, "ask"},
      {"shortened event: no values, allow becomes ask", nullptr, "Write", write, json::value(true),
       "ask", false, " \u2014 too large for Mirq to fill in secret values", {}, {"API_KEY_1"}, "ask"},
      {"mirq_truncated must be the boolean true", nullptr, "Write", write, json::value("true"),
       "allow", true, "before this runs", {"API_KEY_1"}, {"API_KEY_1"}, "allow"},
      {"deny speaks to the agent and fills nothing", nullptr, "Bash",
       R"({"command":"rm -rf / {{API_KEY_1}}"})", {}, "deny", false,
       "Do not retry; ask the user if this is really needed, or find another way that does not "
       "require it.", {}, {"API_KEY_1"}, "deny"},
      {"monitor mode answers nothing", [](mirq::Policy& p) { p.mode = mirq::PolicyMode::monitor; },
       "Write", write, {}, std::nullopt, false, "", {}, {"API_KEY_1"}, "defer"},
  };
  // clang-format on
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    mirq::Policy policy = mirq::default_policy();
    if (c.policy) c.policy(policy);
    start(policy);
    json::object r = request(c.tool, c.input);
    if (c.truncated) r["mirq_truncated"] = *c.truncated;
    engine::effects::HookOutcome o = pre_tool_use(*eng, "", r);

    if (c.decision) {
      ASSERT_TRUE(o.hook_output.has_value());
      const json::object& s = answer(o);
      EXPECT_EQ(s.at("hookEventName"), "PreToolUse");
      EXPECT_EQ(s.at("permissionDecision").as_string(), *c.decision);
      const std::string reason(s.at("permissionDecisionReason").as_string());
      EXPECT_TRUE(reason.ends_with(c.reason_ends)) << reason;
      EXPECT_EQ(s.contains("updatedInput"), c.updated_input);
      if (c.updated_input) {
        EXPECT_THAT(json::serialize(s.at("updatedInput")), HasSubstr(kApiKey));
      }
      if (*c.decision == "deny") {
        EXPECT_TRUE(reason.starts_with("Mirq blocked this: ")) << reason;
      } else {
        EXPECT_EQ(s.at("permissionDecisionReason"), o.decision->as_object().at("reasonUser"));
      }
    } else {
      EXPECT_FALSE(o.hook_output.has_value());
    }
    ASSERT_TRUE(o.decision.has_value());
    EXPECT_EQ(o.decision->as_object().at("verdict").as_string(), c.verdict);
    EXPECT_EQ(json::serialize(o.decision->as_object().at("rehydrated")),
              json::serialize(json::value_from(c.rehydrated)));

    const auto acts = activities(o);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].verdict, c.verdict);
    EXPECT_EQ(acts[0].keys, c.keys);
    const auto priv = privacy(o);
    if (c.rehydrated.empty()) {
      EXPECT_THAT(priv, IsEmpty());
      EXPECT_EQ(o.effects.events.size(), 1u);
    } else {
      // The activity entry comes first, then the privacy event.
      ASSERT_EQ(o.effects.events.size(), 2u);
      ASSERT_TRUE(std::holds_alternative<engine::PrivacyEvent>(o.effects.events[1]));
      EXPECT_EQ(priv[0].source, "hook");
      EXPECT_EQ(priv[0].direction, "rehydrated");
      EXPECT_EQ(priv[0].count, c.rehydrated.size());
      EXPECT_EQ(priv[0].keys, c.rehydrated);
      EXPECT_THAT(priv[0].labels, ElementsAre("Anthropic API key"));
      EXPECT_THAT(priv[0].newKeys, IsEmpty());
      EXPECT_EQ(priv[0].sessionId, "s-1");
      EXPECT_FALSE(priv[0].maskedPrompt.has_value());
    }
    ASSERT_EQ(o.effects.receipts.size(), 1u);
    EXPECT_EQ(o.effects.receipts[0].verdict, c.verdict);
    EXPECT_EQ(o.effects.receipts[0].keys, c.keys);
    EXPECT_FALSE(o.effects.vault_dirty);
    EXPECT_FALSE(o.masked_prompt.has_value());
  }
}

TEST_F(FirewallTest, MonitorModeRecordsWhatEnforcementWouldDo) {
  mirq::Policy policy = mirq::default_policy();
  policy.mode = mirq::PolicyMode::monitor;
  start(policy);
  engine::effects::HookOutcome o = bash("rm -rf /");
  EXPECT_FALSE(o.hook_output.has_value());
  EXPECT_EQ(decision_field(o, "verdict"), R"("defer")");
  EXPECT_EQ(decision_field(o, "monitored"), R"("deny")");
  const auto acts = activities(o);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].verdict, "defer");
  EXPECT_TRUE(acts[0].headline.ends_with(" (monitor mode: would deny)")) << acts[0].headline;
  // The decision object keeps the assessment's own headline.
  EXPECT_FALSE(o.decision->as_object().at("headline").as_string().ends_with(")"));
  EXPECT_EQ(o.effects.receipts.at(0).verdict, "defer");
  EXPECT_EQ(taint().events.at(0).kind, "defer");

  const auto allowed = activities(call("Read", R"({"file_path":"src/main.cpp"})"));
  EXPECT_TRUE(allowed.at(0).headline.ends_with(" (monitor mode: would allow)"));
}

TEST_F(FirewallTest, RecordsCarryDisplayTextsAndTheRequestFields) {
  const std::uint64_t before_ms = stores::activity::now_ms();
  const std::uint64_t before = stores::activity::now_secs();
  const std::string command = "echo " + std::string(kApiKey);
  engine::effects::HookOutcome o = bash(command);
  const std::uint64_t after = stores::activity::now_secs();
  EXPECT_EQ(answer(o).at("permissionDecision"), "allow");

  const auto acts = activities(o);
  ASSERT_EQ(acts.size(), 1u);
  const stores::activity::ActivityEntry& a = acts[0];
  EXPECT_FALSE(a.id.empty());
  EXPECT_GE(a.ts, before_ms);
  EXPECT_EQ(a.sessionId, "s-1");
  EXPECT_EQ(a.project, "proj");
  EXPECT_EQ(a.event, "PreToolUse");
  EXPECT_EQ(a.tool, "Bash");
  EXPECT_EQ(a.summary, "Run echo {{API_KEY_1}}");
  EXPECT_EQ(a.tier, "low");
  EXPECT_THAT(a.rules, IsEmpty());
  EXPECT_FALSE(a.aiExplanation.has_value());
  EXPECT_FALSE(a.path.has_value());
  EXPECT_FALSE(a.cwd.has_value());

  ASSERT_EQ(o.effects.receipts.size(), 1u);
  const mirq::audit::Receipt& r = o.effects.receipts[0];
  EXPECT_EQ(r.seq, 0u);
  EXPECT_TRUE(r.prevHash.empty());
  EXPECT_TRUE(r.hash.empty());
  EXPECT_GE(r.ts, before);
  EXPECT_LE(r.ts, after);
  EXPECT_EQ(r.sessionId, "s-1");
  EXPECT_EQ(r.event, "PreToolUse");
  EXPECT_EQ(r.tool, "Bash");
  EXPECT_EQ(r.summary, a.summary);
  EXPECT_EQ(r.score, a.score);
  EXPECT_EQ(r.tier, "low");
  json::object in;
  in["command"] = command;
  EXPECT_EQ(r.inputSha256, hookevents::json_sha256(in));
  EXPECT_EQ(r.policyDigest, mirq::policy_digest(mirq::default_policy()));

  // Missing input counts as an empty object; an event without session id is "unknown".
  json::object bare;
  bare["tool_name"] = "Read";
  engine::effects::HookOutcome b = pre_tool_use(*eng, "", bare);
  EXPECT_EQ(b.effects.receipts.at(0).inputSha256, hookevents::json_sha256(json::object()));
  EXPECT_EQ(b.effects.receipts.at(0).sessionId, "unknown");
  EXPECT_EQ(taint("unknown").events.size(), 1u);
}

TEST_F(FirewallTest, ActivityPathAndFolderOfEdits) {
  struct Case {
    std::string tool;
    std::string input;
    std::string cwd;
    std::optional<std::string> path;
    std::optional<std::string> cwd_out;
  };
  const std::vector<Case> cases = {
      {"Write", R"({"file_path":"/tmp/out.txt","content":"x"})", cwd, "/tmp/out.txt", cwd},
      {"Write", R"({"file_path":"notes.txt","content":"x"})", cwd, cwd + "/notes.txt", cwd},
      {"Write", R"({"file_path":"/tmp/out.txt","content":"x"})", "proj", "/tmp/out.txt", {}},
      {"Read", R"({"file_path":"/tmp/out.txt"})", cwd, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input + " in " + c.cwd);
    json::object r = request(c.tool, c.input);
    r["cwd"] = c.cwd;
    const auto acts = activities(pre_tool_use(*eng, "", r));
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].path, c.path);
    EXPECT_EQ(acts[0].cwd, c.cwd_out);
    EXPECT_EQ(acts[0].project, "proj");
  }
}

TEST_F(FirewallTest, ExplanationJobOnlyForRiskyCallsWithTheGlobalSwitchOn) {
  struct Case {
    bool enabled;
    bool explain;
    std::string command;
    std::size_t jobs;
  };
  const std::vector<Case> cases = {
      {false, true, "git push origin main", 0},
      {true, true, "git push origin main", 1},
      {true, false, "git push origin main", 0},
      {true, true, "rm -rf /", 1},
      {true, true, "ls", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.enabled ? " enabled" : "") + (c.explain ? " explain" : ""));
    mirq::Policy policy = mirq::default_policy();
    policy.localAi.enabled = c.enabled;
    policy.localAi.explainRisk = c.explain;
    start(policy);
    engine::effects::HookOutcome o = bash(c.command);
    ASSERT_EQ(o.effects.local_ai_jobs.size(), c.jobs);
    if (c.jobs == 0) continue;
    const auto* job = std::get_if<engine::localai_job::ExplainJob>(&o.effects.local_ai_jobs[0]);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->tool, "Bash");
    EXPECT_EQ(job->decision, c.command == "rm -rf /" ? "deny" : "ask");
    EXPECT_FALSE(job->request_id.has_value());
    EXPECT_EQ(job->activity_id, activities(o).at(0).id);
  }
}

TEST_F(FirewallTest, MalformedEventsAnswerAndRecordNothing) {
  const std::vector<json::value> events = {
      json::parse("[1,2]"),
      json::parse(R"({"session_id":"s-1","tool_input":{}})"),
      json::parse(R"({"session_id":"s-1","tool_name":5})"),
  };
  for (const json::value& e : events) {
    SCOPED_TRACE(json::serialize(e));
    engine::effects::HookOutcome o = pre_tool_use(*eng, "", e);
    EXPECT_FALSE(o.hook_output.has_value());
    EXPECT_FALSE(o.decision.has_value());
    EXPECT_TRUE(o.effects.empty());
  }
  EXPECT_TRUE(eng->sessions.empty());

  // An input that is not an object is still decided.
  engine::effects::HookOutcome o =
      pre_tool_use(*eng, "", json::parse(R"({"tool_name":"Bash","tool_input":"x"})"));
  EXPECT_TRUE(o.decision.has_value());
  EXPECT_EQ(o.effects.receipts.size(), 1u);
}

// ---- decision object

TEST(DecisionJson, KeysInOrderAndValuesCopied) {
  mirq::Decision d;
  d.kind = mirq::DecisionKind::ask;
  d.risk.headline = "Sends data to collect.example";
  d.risk.factors = {{"egress", "reaches collect.example", 30}, {"secret", "holds a secret", 25}};
  d.risk.reversibility = "irreversible";
  d.risk.blastRadius = "user";
  d.risk.egress = "unknown_host";
  d.risk.sensitivity = "secret";
  d.risk.privilege = false;
  d.risk.obfuscated = true;
  d.risk.tier = mirq::RiskTier::high;
  d.risk.score = 72;
  d.rules = {{"network.allowed:docs.rs", "fine", mirq::HostAction::allow},
             {"commands.ask:git push*", "asks", mirq::HostAction::ask},
             {"TAINTED_EGRESS", "same id", mirq::HostAction::deny},
             {"commands.ask:git push*", "again", mirq::HostAction::ask}};
  d.verdicts = {
      {"TAINTED_EGRESS", "read .env, now contacts collect.example", {0, 3}, mirq::HostAction::ask},
      {"UNKNOWN_TOOL", "new tool", {}, mirq::HostAction::deny}};
  d.reason_user = "⚠ HIGH RISK — Sends data";
  d.hold = {mirq::HoldKind::hold, 1500};
  d.rehydrated = {"API_KEY_1"};
  EXPECT_EQ(
      json::serialize(build_decision_json(d)),
      R"({"verdict":"ask","monitored":null,"tier":"high","score":72,)"
      R"("headline":"Sends data to collect.example",)"
      R"("factors":[{"id":"egress","weight":30,"text":"reaches collect.example"},)"
      R"({"id":"secret","weight":25,"text":"holds a secret"}],)"
      R"("vector":{"reversibility":"irreversible","blastRadius":"user","egress":"unknown_host",)"
      R"("sensitivity":"secret","privilege":false,"obfuscated":true},)"
      R"("reasonUser":"⚠ HIGH RISK — Sends data","friction":{"type":"hold","ms":1500},)"
      R"("rules":["commands.ask:git push*","TAINTED_EGRESS","UNKNOWN_TOOL"],)"
      R"("violations":[{"id":"TAINTED_EGRESS","verdict":"ask",)"
      R"("reason":"read .env, now contacts collect.example","triggeredBy":[0,3]},)"
      R"({"id":"UNKNOWN_TOOL","verdict":"deny","reason":"new tool","triggeredBy":[]}],)"
      R"("rehydrated":["API_KEY_1"]})");
}

TEST(DecisionJson, EmptyListsFrictionShapesAndMonitorMode) {
  mirq::Decision d;
  const json::object empty = build_decision_json(d);
  EXPECT_EQ(empty.at("verdict"), "defer");
  EXPECT_TRUE(empty.at("monitored").is_null());
  for (const char* key : {"factors", "violations", "rules", "rehydrated"}) {
    EXPECT_TRUE(empty.at(key).as_array().empty()) << key;
  }

  const std::vector<std::pair<mirq::Hold, std::string>> frictions = {
      {{mirq::HoldKind::none, 0}, R"({"type":"none"})"},
      {{mirq::HoldKind::hold, 3000}, R"({"type":"hold","ms":3000})"},
      {{mirq::HoldKind::blocked, 0}, R"({"type":"blocked"})"},
  };
  for (const auto& [hold, text] : frictions) {
    d.hold = hold;
    EXPECT_EQ(json::serialize(build_decision_json(d).at("friction")), text);
  }

  d.monitored = mirq::DecisionKind::ask;
  EXPECT_EQ(build_decision_json(d).at("monitored"), "ask");
}

// ---- self-protection

TEST_F(FirewallTest, CommandsThatTalkToTheRelayAreBlocked) {
  struct Case {
    std::string tool;
    std::string input;
    bool caught;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"\"$HOME/.local/share/mirq/bin/mirq-hook\" PreToolUse < ev.json"})", true},
      {"Bash", R"({"command":"mirq-native-host < frame.bin"})", true},
      {"Bash", R"({"command":"echo {{API_KEY_1}} | mirq-hook PreToolUse"})", true},
      {"Bash", R"({"command":"nohup mirq-hook PreToolUse < ev.json &"})", true},
      {"Bash", R"({"command":"env A=1 setsid ./bin/mirq-native-host < frame.bin"})", true},
      {"PowerShell", R"({"command":"Set-Content -Path \\\\.\\PIPE\\MIRQ-S-1-5-21-1 -Value x"})", true},
      {"Bash", R"({"command":"cat ev.json > //./pipe/mirq-s-1-5"})", true},
      {"Bash", R"({"command":"printf x > 'mirq-s-1-5-21'"})", true},
      {"Bash", R"({"command":"printf x > \"mirq-s-1-5-21\""})", true},
      {"Bash", R"({"command":"socat - UNIX-CONNECT:/run/user/1000/mirq.sock < ev.json"})", true},
      {"Bash", R"({"command":"nc -U \"$XDG_RUNTIME_DIR/MIRQ.SOCK\""})", true},
      {"Bash", R"({"command":"ls -l bin/mirq-hook.exe"})", false},
      {"Bash", R"({"command":"printf x > mirq-s-1-5"})", false},
      {"Read", R"({"file_path":"/run/user/1000/mirq.sock"})", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    engine::effects::HookOutcome o = call(c.tool, c.input);
    const json::object& view = o.decision->as_object();
    bool flagged = false;
    for (const json::value& v : view.at("violations").as_array()) {
      if (v.at("id").as_string() != kSelfProtectCode ||
          v.at("reason").as_string() != kSelfProtectReason)
        continue;
      flagged = true;
      EXPECT_EQ(json::serialize(v), R"({"id":"SELF_PROTECT","verdict":"deny","reason":")" +
                                        std::string(kSelfProtectReason) + R"(","triggeredBy":[]})");
    }
    EXPECT_EQ(flagged, c.caught);
    if (!c.caught) continue;
    const json::object& s = answer(o);
    EXPECT_EQ(s.at("permissionDecision"), "deny");
    EXPECT_EQ(s.at("permissionDecisionReason").as_string(), kBlockedMessage);
    EXPECT_FALSE(s.contains("updatedInput"));
    EXPECT_THAT(privacy(o), IsEmpty());
    EXPECT_EQ(json::serialize(view.at("friction")), R"({"type":"blocked"})");
    EXPECT_TRUE(
        view.at("reasonUser").as_string().ends_with(" \u2014 " + std::string(kSelfProtectReason)));
    EXPECT_THAT(activities(o).at(0).rules, ::testing::Contains("SELF_PROTECT"));
  }
}

// The processes and windows a call names by number are read before the sessions lock: a slow
// read for one session holds no other session's call up, and the call is judged as with a quick
// read of the same answers.
TEST_F(FirewallTest, ReadingKillTargetsAndWindowsHoldsNoOtherSessionUp) {
  mirq::ProcessResolver quick;
  quick.signalled = [](std::int64_t target) {
    return target == 4242 ? std::vector<std::string>{"mirq"} : std::vector<std::string>{};
  };
  quick.window_owner = [](std::uint64_t id) -> std::optional<std::string> {
    if (id == 0x3a00007) return "mirq";
    return std::nullopt;
  };
  for (const char* command : {"kill 4242", "xdotool windowkill 0x3a00007"}) {
    SCOPED_TRACE(command);
    std::promise<void> other_done;
    std::shared_future<void> other = other_done.get_future().share();
    std::promise<void> reading;
    std::atomic<bool> entered{false};
    std::atomic<bool> served_meanwhile{false};
    auto slow_read = [&] {
      if (entered.exchange(true)) return;
      reading.set_value();
      served_meanwhile = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    mirq::ProcessResolver slow;
    slow.signalled = [&](std::int64_t target) {
      slow_read();
      return quick.signalled(target);
    };
    slow.window_owner = [&](std::uint64_t id) {
      slow_read();
      return quick.window_owner(id);
    };
    json::object in;
    in["command"] = command;
    json::object first = request("Bash", json::serialize(in));
    first["session_id"] = std::string("slow ") + command;
    engine::effects::HookOutcome judged;
    std::thread t([&] { judged = pre_tool_use(*eng, "", first, &slow); });
    reading.get_future().wait();
    json::object second = request("Bash", R"({"command":"ls"})");
    second["session_id"] = "s-2";
    EXPECT_EQ(answer(pre_tool_use(*eng, "", second)).at("permissionDecision"), "allow");
    other_done.set_value();
    t.join();
    EXPECT_TRUE(served_meanwhile);

    first["session_id"] = std::string("quick ") + command;
    const engine::effects::HookOutcome same = pre_tool_use(*eng, "", first, &quick);
    EXPECT_EQ(answer(judged).at("permissionDecision"), "deny");
    EXPECT_EQ(json::serialize(*judged.hook_output), json::serialize(*same.hook_output));
    EXPECT_EQ(decision_field(judged, "violations"), decision_field(same, "violations"));
  }
}

// mirq copies its hook and native host into the data folder at each start, from beside itself
// or a development tree's build folders: each place it looks is guarded like mirq itself, and so
// is the lib folder its web processes load their extension from.
TEST_F(FirewallTest, TheProgramsMirqCopiesAreGuardedWhereItFindsThem) {
  const std::string exe = mirq::platform::current_exe_path().value();
  const std::string folder = exe.substr(0, exe.rfind('/'));
  for (std::string_view target : {"/mirq-hook", "/../release/mirq-native-host",
                                  "/_up_/target/release/mirq-gateway", "/mirq-gateway"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(answer(bash("cp /bin/true " + folder + std::string(target))).at("permissionDecision"),
              "deny");
  }
  EXPECT_EQ(answer(bash("cp /bin/true " + folder + "/other")).at("permissionDecision"), "ask");
  // And the web process extension beside them, which the web processes load.
  const std::string lib = folder.substr(0, folder.rfind('/')) + "/lib/mirq/web-extensions/x.so";
  EXPECT_EQ(answer(bash("cp /bin/true " + lib)).at("permissionDecision"), "deny");
}

TEST_F(FirewallTest, SelfProtectionIsEnforcedInMonitorMode) {
  mirq::Policy policy = mirq::default_policy();
  policy.mode = mirq::PolicyMode::monitor;
  start(policy);
  // The relay check and the core's guardrails alike.
  for (std::string_view command : {"mirq-hook SessionStart < ev.json", "kill -9 $(pidof mirq)"}) {
    SCOPED_TRACE(command);
    engine::effects::HookOutcome o = bash(command);
    EXPECT_EQ(answer(o).at("permissionDecision"), "deny");
    EXPECT_EQ(decision_field(o, "verdict"), R"("deny")");
    EXPECT_EQ(decision_field(o, "monitored"), "null");
    EXPECT_EQ(decision_field(o, "friction"), R"({"type":"blocked"})");
    EXPECT_THAT(decision_field(o, "violations"), HasSubstr(R"("id":"SELF_PROTECT")"));
    const auto acts = activities(o);
    EXPECT_EQ(acts.at(0).verdict, "deny");
    EXPECT_THAT(acts.at(0).headline, Not(HasSubstr("monitor mode")));
  }
  // Everything else stays only recorded.
  EXPECT_FALSE(bash("rm -rf /").hook_output.has_value());
}

TEST(SelfProtection, BlockDropsFilledValuesAndExtendsTheReasons) {
  mirq::PathContext ctx;
  ctx.cwd = "/home/u/proj";
  mirq::Decision d;
  d.action = mirq::parse_tool_input(
      "Bash", json::parse(R"({"command":"mirq-hook PreToolUse --key {{API_KEY_1}}"})"), ctx);
  d.kind = mirq::DecisionKind::allow;
  d.reason_user = "LOW — Runs mirq-hook";
  d.updated_input = json::parse(R"({"command":"mirq-hook PreToolUse --key secret-value"})");
  d.rehydrated = {"API_KEY_1"};
  d.verdicts = {{"SELF_PROTECT", "this command would stop Mirq", {}, mirq::HostAction::deny}};

  // A decision monitor mode only recorded is enforced all the same.
  mirq::Decision monitored = d;
  monitored.kind = mirq::DecisionKind::defer;
  monitored.monitored = mirq::DecisionKind::allow;
  check_self_protection(monitored);
  EXPECT_EQ(monitored.kind, mirq::DecisionKind::deny);
  EXPECT_FALSE(monitored.monitored.has_value());
  EXPECT_EQ(monitored.hold, (mirq::Hold{mirq::HoldKind::blocked, 0}));

  check_self_protection(d);
  EXPECT_EQ(d.kind, mirq::DecisionKind::deny);
  EXPECT_EQ(d.hold, (mirq::Hold{mirq::HoldKind::blocked, 0}));
  EXPECT_FALSE(d.updated_input.has_value());
  EXPECT_THAT(d.rehydrated, IsEmpty());
  EXPECT_EQ(d.reason_agent, kBlockedMessage);
  EXPECT_EQ(d.reason_user,
            "LOW — Runs mirq-hook — this command talks to Mirq's own relay, which only Claude "
            "Code may do");
  // The guardrail's own verdict stays beside the relay one.
  ASSERT_EQ(d.verdicts.size(), 2u);
  EXPECT_EQ(
      d.verdicts[1],
      (mirq::Verdict{"SELF_PROTECT", std::string(kSelfProtectReason), {}, mirq::HostAction::deny}));

  // A tool call without a shell analysis is left alone, whatever its input names.
  mirq::Decision read;
  read.action = mirq::parse_tool_input(
      "Read", json::parse(R"({"file_path":"/run/user/1000/mirq.sock"})"), ctx);
  read.kind = mirq::DecisionKind::allow;
  check_self_protection(read);
  EXPECT_EQ(read.kind, mirq::DecisionKind::allow);
  EXPECT_THAT(read.verdicts, IsEmpty());
}

}  // namespace
}  // namespace mirq::relay::firewall
