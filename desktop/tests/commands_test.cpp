/*
 * Tests the command dispatcher through call(), which wraps invoke_handler and keeps whatever the
 * handler replies. Each test builds a Fixture: its own data, config and Claude-settings paths in
 * scoped environment variables, an audit block over the data folder, and a CommandContext whose
 * app sink records emitted events. Commands that need the engine fail until manage_engine
 * registers one. Results are checked through the reply, the audit file on disk and the recorded
 * events.
 */
#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "desktop/auditlog.hpp"
#include "desktop/engine.hpp"
#include "desktop/tests/test_env.hpp"

namespace mirq_lib::commands {
namespace {

namespace json = boost::json;
using testing::ScopedEnv;
using testing::TempDir;

// handled is what invoke_handler returned. result stays empty unless the handler called reply,
// which is how "not answered" is detected.
struct Answer {
  bool handled = false;
  std::optional<CommandResult> result;
};

// Arguments default to an empty object. std::nullopt stands for a raw byte payload, which argument
// checks reject.
Answer call(const CommandContext& ctx, std::string name,
            std::optional<json::object> args = json::object{}) {
  Answer a;
  CommandCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.reply = [&a](CommandResult r) { a.result = std::move(r); };
  a.handled = invoke_handler(ctx, std::move(c));
  return a;
}

// Throws if the text is not valid JSON or is not an object, so each case string must be a JSON
// object.
json::object args_of(std::string_view text) { return json::parse(text).as_object(); }

// A data and configuration folder of its own, with an audit block over it.
struct Fixture {
  // Declared first because members are built in declaration order and the ScopedEnv members and
  // block all read its paths. They are destroyed in reverse, so the environment is restored before
  // the folder goes.
  TempDir dir;
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude-settings.json")};
  // Declared before block, whose message callback appends here, so log outlives block.
  std::vector<std::string> log;
  auditlog::Block block{dir.str("data"), {auditlog::kRotateAt, {}, [this](std::string_view m) {
                                            log.emplace_back(m);
                                          }}};
  CommandContext ctx;
  std::vector<std::pair<std::string, std::string>> events;

  Fixture() {
    // Tests may repoint this at another Block over the same folder to simulate a restart.
    ctx.audit = &block;
    ctx.app.set_sink([this](std::string_view name, const json::value& payload) {
      events.emplace_back(std::string(name), json::serialize(payload));
    });
  }

  std::shared_ptr<engine::Engine> manage_engine() {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    // Home lies under the temporary folder, so the engine never reads the real user's files.
    init.home = dir.str("home");
    init.audit = &block;
    auto e = std::make_shared<engine::Engine>(std::move(init));
    ctx.app.manage(e);
    return e;
  }

  // Summaries run "step 0" to "step n-1". In a fresh log the k-th receipt gets id "audit-k", so
  // "step 2" is "audit-3".
  void add_receipts(int n) {
    for (int i = 0; i < n; ++i) {
      mirq::audit::Receipt r;
      r.event = "PreToolUse";
      r.tool = "Bash";
      r.summary = "step " + std::to_string(i);
      r.verdict = "allow";
      r.tier = "low";
      auditlog::append_receipt(block, std::move(r));
    }
  }
};

TEST(Dispatcher, UnknownNamesAreNotHandledAndNotAnswered) {
  Fixture f;
  // A different case, a trailing space, the empty name and a bare prefix all fail, so names must
  // match exactly.
  for (const char* name : {"Policy_get", "policy_get ", "", "boot_", "POLICY_GET"}) {
    Answer a = call(f.ctx, name);
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.result) << name;
  }
  EXPECT_EQ(not_found_error("Boot"), "command Boot not found");
}

// A missing key, a null value and a wrongly cased key all read as missing. 3.0 is refused as
// floating point, not taken as an integer. Each failure still counts as handled and answered.
TEST(Dispatcher, ArgumentsAreCheckedBeforeTheBodyRuns) {
  Fixture f;
  f.add_receipts(1);
  struct Case {
    std::optional<std::string> args;  // none: a raw byte payload
    std::string error;
  };
  const std::string prefix = "command activity_recent: argument limit: ";
  const Case cases[] = {
      {"{}", "command activity_recent: required argument limit is missing"},
      {R"({"limit":null})", "command activity_recent: required argument limit is missing"},
      {R"({"Limit":3})", "command activity_recent: required argument limit is missing"},
      {R"({"limit":3.5})", prefix + "invalid type: floating point `3.5`, expected an unsigned "
                                    "integer"},
      {R"({"limit":3.0})", prefix + "invalid type: floating point `3.0`, expected an unsigned "
                                    "integer"},
      {R"({"limit":-1})", prefix + "invalid value: integer `-1`, expected an unsigned integer"},
      {R"({"limit":"3"})", prefix + "invalid type: string \"3\", expected an unsigned integer"},
      {R"({"limit":[3]})", prefix + "invalid type: sequence, expected an unsigned integer"},
      {std::nullopt, prefix + "the payload is raw bytes, not JSON"},
  };
  for (const Case& c : cases) {
    std::optional<json::object> args;
    if (c.args) args = args_of(*c.args);
    Answer a = call(f.ctx, "activity_recent", std::move(args));
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.result) << c.error;
    EXPECT_FALSE(a.result->ok) << c.error;
    EXPECT_EQ(a.result->error, c.error);
  }
  // The error names the engine rather than the bad text argument, which the following comment
  // explains.
  Answer text = call(f.ctx, "mask_text", args_of(R"({"text":true})"));
  ASSERT_TRUE(text.result);
  // No engine is managed: the state is taken (and fails) before any argument is read.
  EXPECT_EQ(text.result->error, "command mask_text: state mirq_lib::engine::Engine is not managed");

  // Extra keys are ignored; the largest unsigned integer is an integer.
  Answer big = call(f.ctx, "activity_recent", args_of(R"({"limit":18446744073709551615,"x":1})"));
  ASSERT_TRUE(big.result);
  EXPECT_TRUE(big.result->ok) << big.result->error;
}

// Each such command answers with state_error naming the engine type, even with a valid text
// argument.
TEST(Dispatcher, CommandsThatTakeTheEngineFailWithoutOne) {
  Fixture f;
  for (const char* name : {"policy_get", "policy_reset", "mask_text", "unmask_text"}) {
    Answer a = call(f.ctx, name, args_of(R"({"text":"x"})"));
    ASSERT_TRUE(a.result) << name;
    EXPECT_EQ(a.result->error, state_error(name, "mirq_lib::engine::Engine"));
  }
}

// Three receipts with limit 2 give audit-3 ("step 2") then audit-2. Limit 0 gives an empty array.
TEST(ActivityRecent, NewestFirstFromTheLogAndCapped) {
  Fixture f;
  f.add_receipts(3);
  // A second block over the same folder is a restart: the feed comes back from the file.
  auditlog::Block restarted{f.dir.str("data")};
  f.ctx.audit = &restarted;

  Answer two = call(f.ctx, "activity_recent", args_of(R"({"limit":2})"));
  ASSERT_TRUE(two.result && two.result->ok);
  const json::array& entries = two.result->value.as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("id"), "audit-3");
  EXPECT_EQ(entries[0].at("summary"), "step 2");
  EXPECT_EQ(entries[1].at("id"), "audit-2");

  Answer none = call(f.ctx, "activity_recent", args_of(R"({"limit":0})"));
  EXPECT_EQ(json::serialize(none.result->value), "[]");

  // 3 + 520 = 523 receipts on disk. A fresh block rereads them, and a limit of 10000 is capped at
  // 500.
  f.add_receipts(520);
  auditlog::Block again{f.dir.str("data")};
  f.ctx.audit = &again;
  Answer many = call(f.ctx, "activity_recent", args_of(R"({"limit":10000})"));
  EXPECT_EQ(many.result->value.as_array().size(), 500u);
}

TEST(AuditVerify, AnswersEveryOutcomeAsAnObject) {
  Fixture f;
  // Run as the host would: a task on another thread, which the reply comes back from.
  std::vector<std::thread> tasks;
  f.ctx.spawn = [&tasks](Task t) { tasks.emplace_back(std::move(t)); };
  // Joining the spawned tasks before reading the result makes sure the reply sent from another
  // thread has landed.
  auto verify = [&] {
    Answer a = call(f.ctx, "audit_verify");
    for (auto& t : tasks) t.join();
    tasks.clear();
    EXPECT_TRUE(a.handled);
    return a.result ? json::serialize(a.result->value) : std::string("no answer");
  };

  // An empty log verifies as ok with count 0 and a null error.
  EXPECT_EQ(verify(), R"({"ok":true,"count":0,"error":null})");
  f.add_receipts(3);
  EXPECT_EQ(verify(), R"({"ok":true,"count":3,"error":null})");

  const std::string path = f.dir.str("data/audit/audit.jsonl");
  std::string text = testing::read_file(path);
  text.replace(text.find("step 1"), 6, "step 9");
  testing::write_file(path, text);
  std::string broken = verify();
  EXPECT_EQ(broken.find(R"({"ok":false,"count":0,"error":")"), 0u) << broken;
  EXPECT_NE(broken.find("line 2: receipt was modified"), std::string::npos) << broken;

  // A blocking pool that drops the job.
  f.ctx.blocking = [](Task) {};
  // A blocking pool that never runs the job still gets an answer, reporting that verification
  // stopped.
  EXPECT_EQ(verify().find(R"({"ok":false,"count":0,"error":"verification stopped: )"), 0u);
}

// "Monitor" with a capital letter is refused. Afterwards no policy.json exists, no event was sent
// and the audit log is still empty.
TEST(PolicyCommands, ARefusedPolicyChangesNothing) {
  Fixture f;
  auto engine = f.manage_engine();
  Answer bad = call(f.ctx, "policy_set", args_of(R"({"policy":{"mode":"Monitor"}})"));
  ASSERT_TRUE(bad.result);
  EXPECT_FALSE(bad.result->ok);
  EXPECT_FALSE(bad.result->error.empty());
  Answer missing = call(f.ctx, "policy_set");
  EXPECT_EQ(missing.result->error, "command policy_set: required argument policy is missing");
  EXPECT_FALSE(std::filesystem::exists(f.dir.str("config/policy.json")));
  EXPECT_TRUE(f.events.empty());
  Answer verify = call(f.ctx, "audit_verify");
  EXPECT_EQ(json::serialize(verify.result->value), R"({"ok":true,"count":0,"error":null})");
}

TEST(PolicyCommands, SetAndResetSaveRecordAndEmit) {
  Fixture f;
  auto engine = f.manage_engine();
  Answer set =
      call(f.ctx, "policy_set",
           args_of(R"({"policy":{"mode":"monitor","commands":{"blocked":[" a* ","a*",""]}}})"));
  ASSERT_TRUE(set.result);
  ASSERT_TRUE(set.result->ok) << set.result->error;
  EXPECT_TRUE(set.result->value.is_null());
  EXPECT_EQ(engine->policy()->mode, mirq::PolicyMode::monitor);
  const std::string digest_after_set = mirq::policy_digest(*engine->policy());

  Answer got = call(f.ctx, "policy_get");
  EXPECT_EQ(json::serialize(got.result->value.at("commands").at("blocked")), R"(["a*"])");
  EXPECT_EQ(got.result->value.at("mode"), "monitor");

  Answer reset = call(f.ctx, "policy_reset");
  ASSERT_TRUE(reset.result && reset.result->ok) << reset.result->error;
  EXPECT_EQ(reset.result->value.at("mode"), "enforce");
  EXPECT_EQ(*engine->policy(), mirq::default_policy());

  // Set and reset each emit one protection-changed event, so exactly two are expected.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "protection-changed");
  EXPECT_EQ(f.events[1].first, "protection-changed");

  auto lines = testing::lines_of(testing::read_file(f.dir.str("data/audit/audit.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  // Each policy change writes one receipt carrying the digest of the policy then in force.
  auto first = auditlog::parse_receipt_line(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "Policy");
  EXPECT_EQ(first->tool, "policy.json");
  EXPECT_EQ(first->verdict, "info");
  EXPECT_EQ(first->tier, "low");
  EXPECT_TRUE(first->keys.empty());
  EXPECT_EQ(first->sessionId, "");
  EXPECT_EQ(first->summary, "Policy updated");
  EXPECT_EQ(first->policyDigest, digest_after_set);
  auto second = auditlog::parse_receipt_line(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->summary, "Policy reset to the defaults");
  EXPECT_EQ(second->policyDigest, mirq::policy_digest(mirq::default_policy()));
}

TEST(QuitApp, AsksTheHostToStop) {
  Fixture f;
  bool asked = false;
  f.ctx.quit = [&asked] { asked = true; };
  // Extra arguments are ignored; the command answers null after calling ctx.quit.
  Answer a = call(f.ctx, "quit_app", args_of(R"({"ignored":1})"));
  ASSERT_TRUE(a.result && a.result->ok);
  EXPECT_TRUE(a.result->value.is_null());
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace mirq_lib::commands
