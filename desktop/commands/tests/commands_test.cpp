/*
 * Drives the desktop command dispatcher through `invoke_handler` and checks each reply that `call`
 * captures. Every test builds a `Fixture`, whose `CommandContext` points at a temporary data and
 * config folder, an audit block over that folder, and an event sink that records what the app
 * emits. Approval tests hold a reply channel in a `Pending` table and drain it on a local
 * io_context to see what each command posted, then read `mirq.log` back from the data folder.
 * Window commands run against fake `WindowShell`s. Settings tests point the XDG config home into
 * the temp folder, so autostart entries land there. Tests replace `ctx.spawn` and `ctx.blocking`
 * to control or observe where asynchronous work goes.
 */
#include "desktop/commands/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/relay/terminal.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/autostart.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::commands {
namespace {

namespace json = boost::json;
using testing::ScopedEnv;
using testing::TempDir;

// Outcome of one dispatch: `handled` is what `invoke_handler` returned, and `result` holds
// whatever the reply callback received, staying empty when no reply came.
struct Answer {
  bool handled = false;
  std::optional<CommandResult> result;
};

// `args` defaults to an empty object, while `std::nullopt` stands for a bytes payload, which the
// argument-check test uses for its last case.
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

// `as_object` throws on any other JSON kind, so callers pass only object literals.
json::object args_of(std::string_view text) { return json::parse(text).as_object(); }

// A data and configuration folder of its own, with an audit block over it.
struct Fixture {
  // Members are built in declaration order, so `dir` exists before the environment variables take
  // paths under it, and `log` exists before `block` captures `this` to append to it.
  TempDir dir;
  // Each `ScopedEnv` sets a variable to a path under the temp folder, so the stores read and write
  // there rather than in the user's folders.
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude-settings.json")};
  std::vector<std::string> log;
  // Audit block over the data folder with the rotation threshold `kRotateAt`; its message callback
  // collects each message in `log`.
  stores::auditlog::Block block{
      dir.str("data"),
      {stores::auditlog::kRotateAt, {}, [this](std::string_view m) { log.emplace_back(m); }}};
  CommandContext ctx;
  // Each emitted event as a name plus its payload serialized to text, so tests can compare
  // payloads as strings or parse them back.
  std::vector<std::pair<std::string, std::string>> events;

  // Wires the context to this fixture's audit block and event sink; commands that audit or emit
  // need both before any call is made.
  Fixture() {
    ctx.audit = &block;
    ctx.app.set_sink([this](std::string_view name, const json::value& payload) {
      events.emplace_back(std::string(name), json::serialize(payload));
    });
  }

  // The engine gets the default policy, a home folder under the temp dir and the same audit block,
  // so its policy receipts land in the audit file the tests read. The engine is registered with
  // `ctx.app` so engine-bound commands find it, and the shared pointer lets tests inspect its
  // state directly.
  std::shared_ptr<engine::Engine> manage_engine() {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = dir.str("home");
    init.audit = &block;
    auto e = std::make_shared<engine::Engine>(std::move(init));
    ctx.app.manage(e);
    return e;
  }

  // Appends `n` allow/low Bash receipts whose summaries run from "step 0" to "step n-1". The
  // ActivityRecent test relies on these summaries to check order, and AuditVerify edits "step 1"
  // to break the chain.
  void add_receipts(int n) {
    for (int i = 0; i < n; ++i) {
      mirq::audit::Receipt r;
      r.event = "PreToolUse";
      r.tool = "Bash";
      r.summary = "step " + std::to_string(i);
      r.verdict = "allow";
      r.tier = "low";
      stores::auditlog::append_receipt(block, std::move(r));
    }
  }
};

// Names match exactly, including case and trailing whitespace. A miss is neither handled nor
// answered, which leaves the caller to answer with the `not_found_error` text.
TEST(Dispatcher, UnknownNamesAreNotHandledAndNotAnswered) {
  Fixture f;
  for (const char* name : {"Policy_get", "policy_get ", "", "boot_", "POLICY_GET"}) {
    Answer a = call(f.ctx, name);
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.result) << name;
  }
  EXPECT_EQ(not_found_error("Boot"), "command Boot not found");
}

// `activity_recent` serves as the probe because its only argument, `limit`, is an unsigned
// integer. One receipt gives the log something to read.
TEST(Dispatcher, ArgumentsAreCheckedBeforeTheBodyRuns) {
  Fixture f;
  f.add_receipts(1);
  struct Case {
    std::optional<std::string> args;  // none: a raw byte payload
    std::string error;
  };
  const std::string prefix = "command activity_recent: argument limit: ";
  // An explicit null counts as missing and key lookup is case-sensitive. 3.0 is refused as
  // floating point even though its value is whole, and a bytes payload gets its own message naming
  // the expected key.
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
      {std::nullopt,
       "command activity_recent expected a value for key limit but the IPC call used a bytes "
       "payload"},
  };
  // Each case is handled and answered with ok false and the exact error text.
  for (const Case& c : cases) {
    std::optional<json::object> args;
    if (c.args) args = args_of(*c.args);
    Answer a = call(f.ctx, "activity_recent", std::move(args));
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.result) << c.error;
    EXPECT_FALSE(a.result->ok) << c.error;
    EXPECT_EQ(a.result->error, c.error);
  }
  // `true` is the wrong type for `text`, so an argument error would appear here if arguments were
  // read before the engine state.
  Answer text = call(f.ctx, "mask_text", args_of(R"({"text":true})"));
  ASSERT_TRUE(text.result);
  // No engine is managed: the state is taken (and fails) before any argument is read.
  EXPECT_EQ(text.result->error, "command mask_text: state mirq_lib::engine::Engine is not managed");

  // Extra keys are ignored; the largest unsigned integer is an integer.
  Answer big = call(f.ctx, "activity_recent", args_of(R"({"limit":18446744073709551615,"x":1})"));
  // This succeeds, which shows that unknown keys such as `x` are ignored and that the top of the
  // 64-bit unsigned range is accepted.
  ASSERT_TRUE(big.result);
  EXPECT_TRUE(big.result->ok) << big.result->error;
}

// The `text` argument is present so that the mask commands have their argument; every one still
// fails with the `state_error` text that names the engine type.
TEST(Dispatcher, CommandsThatTakeTheEngineFailWithoutOne) {
  Fixture f;
  for (const char* name : {"policy_get", "policy_reset", "mask_text", "unmask_text"}) {
    Answer a = call(f.ctx, name, args_of(R"({"text":"x"})"));
    ASSERT_TRUE(a.result) << name;
    EXPECT_EQ(a.result->error, engine::state_error(name, "mirq_lib::engine::Engine"));
  }
}

// What reached a held request's channel, one word each: "ack", "allow 3249", "deny -",
// "decline"; then "closed" once the senders are gone. Ends the channel's use (a wait that times
// out is its last).
std::vector<std::string> drained(relay::pipe::ReplyChannel& channel, boost::asio::io_context& io) {
  // A coroutine receives in a loop with a 20 ms wait. A timeout stops it without a "closed" word,
  // while a closed channel adds "closed" and stops. Each `ApprovalReply` alternative maps to one
  // word; a `Decision` gives "allow" or "deny" plus its elapsed milliseconds, or "-" when
  // `elapsed_ms` is empty.
  std::vector<std::string> out;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          relay::pipe::ReplyChannel::Received r =
              co_await channel.receive_for(std::chrono::milliseconds(20));
          // A timeout means the channel is still open but nothing more came within 20 ms. Tests
          // that expect an empty vector, with no "closed", rely on this to show that the request
          // is still held.
          if (std::holds_alternative<relay::pipe::ReplyChannel::TimedOut>(r)) co_return;
          if (std::holds_alternative<relay::pipe::ReplyChannel::Closed>(r)) {
            out.push_back("closed");
            co_return;
          }
          const relay::pipe::ApprovalReply& reply = std::get<relay::pipe::ApprovalReply>(r);
          if (std::holds_alternative<relay::pipe::Ack>(reply)) out.push_back("ack");
          if (std::holds_alternative<relay::pipe::Decline>(reply)) out.push_back("decline");
          if (const auto* d = std::get_if<relay::pipe::Decision>(&reply)) {
            out.push_back(std::string(d->allow ? "allow " : "deny ") +
                          (d->elapsed_ms ? std::to_string(*d->elapsed_ms) : "-"));
          }
        }
      },
      boost::asio::use_future);
  // `run` on an io_context that has already run out of work returns at once unless the context is
  // restarted first.
  io.restart();
  io.run();
  // `get` waits for the coroutine's future and rethrows anything the coroutine threw, so a failed
  // receive fails the test.
  done.get();
  return out;
}

// Adds a `Pending` table of held approval requests and the io_context their channels are bound to.
struct ApprovalFixture : Fixture {
  boost::asio::io_context io;  // outlives the held requests' channels
  relay::pipe::Pending pending;
  // Without `ctx.pending` the approval commands fail with a state error, as the bare fixture later
  // shows.
  ApprovalFixture() { ctx.pending = &pending; }
  std::shared_ptr<relay::pipe::ReplyChannel> hold(const std::string& id) {
    // Registers `id` in the table and returns its reply channel; the approval commands post to it
    // by request id.
    return relay::pipe::register_request(pending, id, io.get_executor());
  }
  // mirq.log's messages since the last call.
  std::vector<std::string> new_log() {
    std::vector<std::string> out;
    const auto lines = testing::lines_of(testing::read_file(dir.str("data/mirq.log")));
    // Drops the first 20 characters of each line, so comparisons see only the message. Lines
    // before `seen` were already returned by an earlier call.
    for (std::size_t i = seen; i < lines.size(); ++i) out.push_back(lines[i].substr(20));
    seen = lines.size();
    return out;
  }
  std::size_t seen = 0;
};

// Only the exact words "allow" and "always" post an allowing decision; "Allow" and an empty string
// deny. A null or absent `elapsedMs` posts "-" and logs "?". Each case gets a fresh fixture, so
// the same id can be held again.
TEST(ApprovalCommands, DecisionsAllowOnlyForAllowAndAlways) {
  struct Case {
    std::string args;  // beside requestId
    std::string posted;
    std::string log;
  };
  // For example, `"allow"` with 3249 posts "allow 3249" and logs "allow after 3249 ms", while
  // `"always"` without `elapsedMs` posts "allow -" and logs "allow after ? ms".
  const Case cases[] = {
      {R"("decision":"allow","elapsedMs":3249)", "allow 3249", "allow after 3249 ms"},
      {R"("decision":"always")", "allow -", "allow after ? ms"},
      {R"("decision":"Allow","elapsedMs":null)", "deny -", "deny after ? ms"},
      {R"("decision":"deny","elapsedMs":0)", "deny 0", "deny after 0 ms"},
      {R"("decision":"")", "deny -", "deny after ? ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ApprovalFixture f;
    auto channel = f.hold("7-1");
    Answer a = call(f.ctx, "approval_decision", args_of(R"({"requestId":"7-1",)" + c.args + "}"));
    ASSERT_TRUE(a.result);
    EXPECT_TRUE(a.result->ok) << a.result->error;
    EXPECT_TRUE(a.result->value.is_null());
    // The entry is gone with the decision, so the wait sees the channel close after it.
    EXPECT_EQ(drained(*channel, f.io), (std::vector<std::string>{c.posted, "closed"}));
    // A decision writes exactly one log line, carrying the id, the verdict and the elapsed time.
    EXPECT_EQ(f.new_log(), std::vector<std::string>{"decision id=7-1 " + c.log});
  }
}

// Two acks post twice and keep the request held. Decline posts once, removes the entry, and the
// channel then closes.
TEST(ApprovalCommands, AckKeepsTheRequestDeclineEndsIt) {
  ApprovalFixture f;
  auto channel = f.hold("7-2");
  for (int i = 0; i < 2; ++i) {
    Answer a = call(f.ctx, "approval_ack", args_of(R"({"requestId":"7-2"})"));
    ASSERT_TRUE(a.result && a.result->ok);
  }
  EXPECT_TRUE(f.new_log().empty());  // the entry stays, and an acknowledgement logs nothing
  ASSERT_TRUE(call(f.ctx, "approval_decline", args_of(R"({"requestId":"7-2"})")).result->ok);
  // The order of the words here is the order the commands were called.
  EXPECT_EQ(drained(*channel, f.io), (std::vector<std::string>{"ack", "ack", "decline", "closed"}));
  EXPECT_EQ(f.new_log(), std::vector<std::string>{"decline id=7-2"});

  // Now nothing is pending under that id: every command still answers null.
  for (const char* name : {"approval_ack", "approval_decline"}) {
    Answer a = call(f.ctx, name, args_of(R"({"requestId":"7-2"})"));
    ASSERT_TRUE(a.result && a.result->ok) << name;
  }
  // The late ack logs only the no-pending line. The late decline first logs its own decline line
  // and then the same no-pending line.
  EXPECT_EQ(f.new_log(), (std::vector<std::string>{
                             "reply for id=7-2 \xE2\x80\x94 no pending request", "decline id=7-2",
                             "reply for id=7-2 \xE2\x80\x94 no pending request"}));
}

// Each bad argument fails before anything is posted or logged, so the channel stays open and
// empty.
TEST(ApprovalCommands, BadArgumentsPostAndLogNothing) {
  ApprovalFixture f;
  auto channel = f.hold("7-3");
  const std::string prefix = "command approval_decision: argument elapsedMs: ";
  // A fractional or negative `elapsedMs`, a missing `decision` and a numeric `requestId` each give
  // an argument error naming the key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"requestId":"7-3","decision":"allow","elapsedMs":812.5})",
       prefix + "invalid type: floating point `812.5`, expected an unsigned integer"},
      {R"({"requestId":"7-3","decision":"allow","elapsedMs":-1})",
       prefix + "invalid value: integer `-1`, expected an unsigned integer"},
      {R"({"requestId":"7-3"})",
       "command approval_decision: required argument decision is missing"},
      {R"({"requestId":7,"decision":"allow"})",
       "command approval_decision: argument requestId: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const auto& [args, error] : cases) {
    Answer a = call(f.ctx, "approval_decision", args_of(args));
    ASSERT_TRUE(a.result);
    EXPECT_EQ(a.result->error, error);
  }
  // An empty vector, without "closed", means the 7-3 entry is still in the table after every
  // failed call.
  EXPECT_TRUE(drained(*channel, f.io).empty());
  EXPECT_TRUE(f.new_log().empty());

  // An id from the page cannot start a log line of its own.
  ASSERT_TRUE(
      call(f.ctx, "approval_decline", args_of(R"({"requestId":"x\n2026-01-01 00:00:00 forged"})"))
          .result->ok);
  // Two lines come out: the decline itself and the no-pending reply, since this id was never held.
  // The newline inside the id shows up as a backslash followed by "n".
  const auto log = f.new_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "decline id=x\\n2026-01-01 00:00:00 forged");

  // Without the table the commands cannot run.
  Fixture bare;
  for (const char* name : {"approval_ack", "approval_decision", "approval_decline"}) {
    Answer a = call(bare.ctx, name, args_of(R"({"requestId":"1","decision":"allow"})"));
    ASSERT_TRUE(a.result);
    EXPECT_EQ(a.result->error, engine::state_error(name, "mirq_lib::pipe::Pending"));
  }
}

// Ids are numbered from 1 in append order, so the three receipts are audit-1 to audit-3 with
// summaries "step 0" to "step 2".
TEST(ActivityRecent, NewestFirstFromTheLogAndCapped) {
  Fixture f;
  f.add_receipts(3);
  // A second block over the same folder is a restart: the feed comes back from the file.
  stores::auditlog::Block restarted{f.dir.str("data")};
  f.ctx.audit = &restarted;

  // With limit 2 and newest first, the answer is audit-3 ("step 2") followed by audit-2.
  Answer two = call(f.ctx, "activity_recent", args_of(R"({"limit":2})"));
  ASSERT_TRUE(two.result && two.result->ok);
  const json::array& entries = two.result->value.as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("id"), "audit-3");
  EXPECT_EQ(entries[0].at("summary"), "step 2");
  EXPECT_EQ(entries[1].at("id"), "audit-2");

  // A limit of 0 is valid and gives an empty array rather than an error.
  Answer none = call(f.ctx, "activity_recent", args_of(R"({"limit":0})"));
  EXPECT_EQ(json::serialize(none.result->value), "[]");

  // The file now holds 523 receipts; a fresh block reads them back, and the answer stops at 500
  // even though the limit is larger.
  f.add_receipts(520);
  stores::auditlog::Block again{f.dir.str("data")};
  f.ctx.audit = &again;
  Answer many = call(f.ctx, "activity_recent", args_of(R"({"limit":10000})"));
  EXPECT_EQ(many.result->value.as_array().size(), 500u);
}

// The count in each answer is the number of receipts checked. On failure the answer is still an
// object, with ok false, count 0 and an error text.
TEST(AuditVerify, AnswersEveryOutcomeAsAnObject) {
  Fixture f;
  // Run as the host would: a task on another thread, which the reply comes back from.
  std::vector<std::thread> tasks;
  // Each spawned task runs on its own thread, and `verify` joins all of them before it reads the
  // answer.
  f.ctx.spawn = [&tasks](Task t) { tasks.emplace_back(std::move(t)); };
  auto verify = [&] {
    Answer a = call(f.ctx, "audit_verify");
    for (auto& t : tasks) t.join();
    tasks.clear();
    EXPECT_TRUE(a.handled);
    return a.result ? json::serialize(a.result->value) : std::string("no answer");
  };

  // An empty audit log verifies as ok with count 0.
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
  EXPECT_EQ(verify().find(R"({"ok":false,"count":0,"error":"verification stopped: )"), 0u);
}

// "Monitor" with a capital letter is refused, since mode values are case-sensitive. Neither failed
// call writes `policy.json`, emits an event or appends a receipt, which the zero count from
// `audit_verify` confirms.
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

// The blocked list comes back as just "a*", so each entry is trimmed, duplicates are merged and
// empty entries are dropped. Set answers null, while reset answers the default policy it
// installed.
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
  // Captured now because the reset below replaces the policy, and the first receipt must carry
  // this digest.
  const std::string digest_after_set = mirq::policy_digest(*engine->policy());

  Answer got = call(f.ctx, "policy_get");
  EXPECT_EQ(json::serialize(got.result->value.at("commands").at("blocked")), R"(["a*"])");
  EXPECT_EQ(got.result->value.at("mode"), "monitor");

  Answer reset = call(f.ctx, "policy_reset");
  ASSERT_TRUE(reset.result && reset.result->ok) << reset.result->error;
  EXPECT_EQ(reset.result->value.at("mode"), "enforce");
  EXPECT_EQ(*engine->policy(), mirq::default_policy());

  // Set and reset each emit one "protection-changed" event.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "protection-changed");
  EXPECT_EQ(f.events[1].first, "protection-changed");

  // Each policy change appends one info receipt to the same audit file, whose digest matches the
  // policy in force after that change.
  auto lines = testing::lines_of(testing::read_file(f.dir.str("data/audit/audit.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  auto first = stores::auditlog::parse_receipt_line(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "Policy");
  EXPECT_EQ(first->tool, "policy.json");
  EXPECT_EQ(first->verdict, "info");
  EXPECT_EQ(first->tier, "low");
  EXPECT_TRUE(first->keys.empty());
  EXPECT_EQ(first->sessionId, "");
  EXPECT_EQ(first->summary, "Policy updated");
  EXPECT_EQ(first->policyDigest, digest_after_set);
  auto second = stores::auditlog::parse_receipt_line(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->summary, "Policy reset to the defaults");
  EXPECT_EQ(second->policyDigest, mirq::policy_digest(mirq::default_policy()));
}

// Extra arguments are ignored; the command calls `ctx.quit` and answers null.
TEST(QuitApp, AsksTheHostToStop) {
  Fixture f;
  bool asked = false;
  f.ctx.quit = [&asked] { asked = true; };
  Answer a = call(f.ctx, "quit_app", args_of(R"({"ignored":1})"));
  ASSERT_TRUE(a.result && a.result->ok);
  EXPECT_TRUE(a.result->value.is_null());
  EXPECT_TRUE(asked);
}

// The bounds and placements a test shell saw; window rows answer with their command's name.
struct FakeShell : WindowShell {
  std::optional<ScreenBounds> monitor;
  std::vector<std::string> placed;
  std::optional<ScreenBounds> island_monitor(std::string_view) override { return monitor; }
  void place_island(std::string_view screen, double offset) override {
    placed.push_back(std::string(screen) + " " + std::to_string(offset));
  }
  std::optional<std::string> copy_with_auto_clear(std::string) override { return std::nullopt; }
  CommandResult run_window_command(const WindowCall& call) override {
    return CommandResult::success(json::value(call.command()));
  }
};

// The spawn and blocking hooks record the current command's name instead of running the task, so
// those calls stay unanswered. `quit` is set to a no-op so that `quit_app` can run inside the
// loop.
TEST(Dispatcher, TheTableHoldsEveryCommandInItsMode) {
  Fixture f;
  f.ctx.quit = [] {};
  std::vector<std::string> spawned;
  std::vector<std::string> blocked;
  std::string current;
  f.ctx.spawn = [&](Task) { spawned.push_back(current); };
  f.ctx.blocking = [&](Task) { blocked.push_back(current); };
  // The command count is pinned here, so adding or removing a command requires updating this test.
  ASSERT_EQ(command_names().size(), 56u);
  for (std::string_view name : command_names()) {
    current = std::string(name);
    Answer a = call(f.ctx, current);
    EXPECT_TRUE(a.handled) << name;
  }
  // Tasks that are never run leave their calls unanswered; the model commands go to the pool.
  std::vector<std::string> async = spawned;
  async.insert(async.end(), blocked.begin(), blocked.end());
  std::sort(async.begin(), async.end());
  // These ten are the commands that hand their work to `spawn` or `blocking`; the merged, sorted
  // list does not show which hook each one used.
  EXPECT_EQ(async,
            (std::vector<std::string>{"audit_verify", "chat_models", "chat_send", "chat_status",
                                      "clipboard_mask", "clipboard_unmask", "localai_status",
                                      "localai_test", "sanitize_file", "vault_copy"}));
}

// Without a shell, each window row reads its arguments first and then fails with the needs-window
// message. A bad argument gives the argument error instead.
TEST(Dispatcher, WindowRowsReadTheirArgumentsThenNeedTheWindow) {
  Fixture f;
  auto terminals = std::make_shared<relay::terminal::Terminals>();
  f.ctx.app.manage_terminals(terminals);
  f.ctx.shared = nullptr;
  Shared shared;
  f.ctx.shared = &shared;
  struct Case {
    const char* name;
    const char* args;
    std::string error;  // empty: the window error
  };
  // Window numbers accept fractions such as 2.5 but not strings, and a null `cwd` counts as an
  // absent optional. A missing `path` is still an argument error.
  const Case cases[] = {
      {"set_collapsed", R"({"collapsed":true})", ""},
      {"set_collapsed", R"({})", "command set_collapsed: required argument collapsed is missing"},
      {"set_island_rect", R"({"x":1,"y":2.5,"width":3,"height":4})", ""},
      {"set_island_rect", R"({"x":1,"y":"2","width":3})",
       "command set_island_rect: argument y: invalid type: string \"2\", expected a number"},
      {"focus_window", R"({"focused":false})", ""},
      {"reposition", R"({})", ""},
      {"island_drag", R"({"phase":"move","dx":-3.5})", ""},
      {"reset_island_position", R"({})", ""},
      {"open_url", R"({"url":"https://example.com"})", ""},
      {"open_in_vscode", R"({})", ""},
      {"open_file", R"({"path":"a.txt","cwd":null})", ""},
      {"open_file", R"({"cwd":"/"})", "command open_file: required argument path is missing"},
      {"focus_terminal", R"({})", ""},
      {"open_settings_window", R"({})", ""},
      {"audit_open_folder", R"({})", ""},
      {"reveal_path", R"({"path":"/tmp"})", ""},
      {"clipboard_mask", R"({})", ""},
      {"clipboard_unmask", R"({})", ""},
  };
  for (const Case& c : cases) {
    Answer a = call(f.ctx, c.name, args_of(c.args));
    ASSERT_TRUE(a.result) << c.name;
    EXPECT_FALSE(a.result->ok);
    EXPECT_EQ(a.result->error, c.error.empty() ? "The command " + std::string(c.name) +
                                                     " needs the Mirq desktop window."
                                               : c.error);
  }
  // With a shell the shell's body answers.
  f.ctx.shell = std::make_shared<FakeShell>();
  // `FakeShell` echoes the command name, so this shows the shell's body produced the answer.
  Answer a = call(f.ctx, "reveal_path", args_of(R"({"path":"/tmp"})"));
  ASSERT_TRUE(a.result && a.result->ok);
  EXPECT_EQ(a.result->value, "reveal_path");
}

// A shell whose body answers what `read` takes from the call.
struct ReadingShell : FakeShell {
  // Each test case installs its own reader before making the call.
  std::function<json::value(const WindowCall&)> read;
  CommandResult run_window_command(const WindowCall& call) override {
    return CommandResult::success(read(call));
  }
};

// A null pointer from `optional_text` becomes JSON null, so absent and null arguments look the
// same in the answer.
json::value or_null(const std::string* text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Window bodies read arguments by name, whatever order the keys came in. Numbers come back as
// doubles, so `"x":1` reads as 1.0.
TEST(Dispatcher, WindowBodiesReadTheirArgumentsByName) {
  Fixture f;
  Shared shared;
  f.ctx.shared = &shared;
  f.ctx.app.manage_terminals(std::make_shared<relay::terminal::Terminals>());
  auto shell = std::make_shared<ReadingShell>();
  f.ctx.shell = shell;
  struct Case {
    const char* name;
    const char* args;  // keys in another order than the row's
    std::function<json::value(const WindowCall&)> read;
    json::value expected;
  };
  // For example, set_island_rect sends height first but reads back [1.0, 2.5, 3.0, 4.0] in the
  // order the body asks. focus_terminal without `sessionId` gives null for it.
  const Case cases[] = {
      {"set_island_rect", R"({"height":4,"width":3,"y":2.5,"x":1})",
       [](const WindowCall& c) {
         return json::value(
             json::array{c.number("x"), c.number("y"), c.number("width"), c.number("height")});
       },
       json::array{1.0, 2.5, 3.0, 4.0}},
      {"island_drag", R"({"dx":-3.5,"phase":"move"})",
       [](const WindowCall& c) {
         return json::value(json::array{c.text("phase"), c.number("dx")});
       },
       json::array{"move", -3.5}},
      {"set_collapsed", R"({"collapsed":false})",
       [](const WindowCall& c) { return json::value(c.boolean("collapsed")); }, false},
      {"focus_terminal", R"({"cwd":"/w"})",
       [](const WindowCall& c) {
         return json::value(
             json::array{or_null(c.optional_text("sessionId")), or_null(c.optional_text("cwd"))});
       },
       json::array{nullptr, "/w"}},
      {"open_file", R"({"cwd":null,"path":"/a"})",
       [](const WindowCall& c) {
         return json::value(json::array{c.text("path"), or_null(c.optional_text("cwd"))});
       },
       json::array{"/a", nullptr}},
  };
  for (const Case& c : cases) {
    shell->read = c.read;
    Answer a = call(f.ctx, c.name, args_of(c.args));
    ASSERT_TRUE(a.result && a.result->ok) << c.name << ": " << a.result->error;
    EXPECT_EQ(a.result->value, c.expected) << c.name;
  }
}

// The `set_collapsed` row declares no `dx`, so a body asking for it ends the process with a
// message naming the command and the argument, rather than returning an error.
TEST(DispatcherDeathTest, AWindowBodyAskingForAnArgumentItsRowLacksEndsTheProcess) {
  Fixture f;
  Shared shared;
  f.ctx.shared = &shared;
  auto shell = std::make_shared<ReadingShell>();
  // Only `collapsed` comes with this row; `dx` belongs to other rows such as `island_drag`.
  shell->read = [](const WindowCall& c) { return json::value(c.number("dx")); };
  f.ctx.shell = shell;
  EXPECT_DEATH(call(f.ctx, "set_collapsed", args_of(R"({"collapsed":true})")),
               "window command set_collapsed has no argument dx");
}

TEST(Dispatcher, UnsignedIntegersAreIntegerLiterals) {
  Fixture f;
  // Only integer literals within the 64-bit unsigned range are accepted. 5.0 and 1e2 parse as
  // floating point, and one past the largest value cannot be held as an integer, so it is refused
  // too.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},     {"18446744073709551615", true},  {"5.0", false},
      {"1e2", false},  {"18446744073709551616", false}, {"-1", false},
      {"true", false},
  };
  for (const auto& [literal, ok] : cases) {
    Answer a = call(f.ctx, "activity_recent", args_of(std::string(R"({"limit":)") + literal + "}"));
    ASSERT_TRUE(a.result) << literal;
    EXPECT_EQ(a.result->ok, ok) << literal << ": " << a.result->error;
  }
}

struct SettingsFixture : Fixture {
  Shared shared;
  // Redirects the XDG config home, so autostart entries are written under the temp folder.
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str("xdg")};
  SettingsFixture() { ctx.shared = &shared; }
  std::string autostart_entry() const { return dir.str("xdg/autostart/mirq.desktop"); }
};

// A hook command in the hooks file makes boot report `hooksInstalled` true, while the stored flag
// stays false and no settings file is written. Without a shell, the screen is a default 1920×1080
// at the origin with scale 1. With a shell, the screen comes from `island_monitor`.
TEST(Boot, LiveHooksProbeDefaultScreenAndTheMonitorOfTheShell) {
  SettingsFixture f;
  testing::write_file(f.dir.str("claude-settings.json"),
                      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                      R"({"type":"command","command":"/x/mirq-hook PreToolUse"}]}]}})");
  f.shared.settings.soundVolume = 0.05;
  Answer a = call(f.ctx, "boot");
  ASSERT_TRUE(a.result && a.result->ok) << a.result->error;
  const json::object& boot = a.result->value.as_object();
  EXPECT_EQ(boot.at("settings").at("hooksInstalled"), true);
  EXPECT_EQ(boot.at("settings").at("soundVolume"), 0.05);
  // `serialize` writes doubles in exponent form, so this string also pins that every field is a
  // double.
  EXPECT_EQ(json::serialize(boot.at("screen")),
            R"({"x":0E0,"y":0E0,"width":1.92E3,"height":1.08E3,"scale":1E0})");
  EXPECT_EQ(boot.at("version"), "0.1.1");
  EXPECT_EQ(boot.at("hookPath"), json::value(f.dir.str("data/bin/mirq-hook")));
  EXPECT_EQ(boot.at("cursorPoll"), true);
  std::vector<std::string> keys;
  for (const auto& kv : boot) keys.emplace_back(kv.key());
  // The key order of the boot object is fixed as well as its contents.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"settings", "screen", "version", "hookPath", "cursorPoll"}));
  // The stored settings keep their flag, and nothing is written.
  EXPECT_FALSE(f.shared.settings.hooksInstalled);
  EXPECT_FALSE(std::filesystem::exists(f.dir.str("config/settings.json")));

  auto shell = std::make_shared<FakeShell>();
  shell->monitor = ScreenBounds{1920, 0, 1280, 720, 1.5};
  f.ctx.shell = shell;
  Answer placed = call(f.ctx, "boot");
  EXPECT_EQ(placed.result->value.at("screen").at("x"), 1920.0);
  EXPECT_EQ(placed.result->value.at("screen").at("scale"), 1.5);
}

// The posted object replaces every field, and fields it omits take their defaults, so `model`
// loses "custom". `islandOffset` is the one exception: the stored 42 is kept and the posted 7 is
// ignored. The result is written, emitted, and the island is moved only when the screen changes.
TEST(SaveSettings, ReplacesAllButTheOffsetWritesAndEmits) {
  SettingsFixture f;
  auto shell = std::make_shared<FakeShell>();
  f.ctx.shell = shell;
  f.shared.settings.islandOffset = 42;
  f.shared.settings.model = "custom";
  Answer a = call(f.ctx, "save_settings",
                  args_of(R"({"settings":{"soundEnabled":false,"islandOffset":7}})"));
  ASSERT_TRUE(a.result && a.result->ok) << a.result->error;
  stores::settings::Settings expected = stores::settings::settings_default();
  expected.soundEnabled = false;
  expected.islandOffset = 42;
  EXPECT_EQ(f.shared.settings, expected);
  EXPECT_EQ(
      stores::settings::settings_from_text(testing::read_file(f.dir.str("config/settings.json")))
          .settings,
      expected);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "settings-changed");
  EXPECT_EQ(json::parse(f.events[0].second),
            json::parse(stores::settings::settings_serialize(expected)));
  EXPECT_TRUE(shell->placed.empty());  // same screen: the island stays
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry()));

  ASSERT_TRUE(
      call(f.ctx, "save_settings", args_of(R"({"settings":{"screen":"cursor"}})")).result->ok);
  // Switching the screen to "cursor" places the island there at the kept offset 42.
  EXPECT_EQ(shell->placed, std::vector<std::string>{"cursor 42.000000"});

  // A bad object is an argument error with no effect.
  Answer bad = call(f.ctx, "save_settings", args_of(R"({"settings":{"soundVolume":"loud"}})"));
  ASSERT_TRUE(bad.result);
  EXPECT_EQ(bad.result->error.rfind("command save_settings: argument settings: ", 0), 0u)
      << bad.result->error;
  EXPECT_EQ(f.shared.settings.screen, "cursor");
  EXPECT_EQ(f.events.size(), 2u);
}

// Autostart is touched only when the switch changes. Saving with false over a default of false
// leaves the existing file alone. Switching to true writes a desktop entry with a quoted absolute
// `Exec`, and switching back to false removes it.
TEST(SaveSettings, LaunchAtLoginFollowsOnlyAChangedSwitch) {
  SettingsFixture f;
  std::filesystem::create_directories(f.dir.str("xdg/autostart"));
  testing::write_file(f.autostart_entry(), "left alone");
  // autostart stays false: the entry is not touched.
  ASSERT_TRUE(call(f.ctx, "save_settings", args_of(R"({"settings":{}})")).result->ok);
  EXPECT_EQ(testing::read_file(f.autostart_entry()), "left alone");

  ASSERT_TRUE(
      call(f.ctx, "save_settings", args_of(R"({"settings":{"autostart":true}})")).result->ok);
  const std::string entry = testing::read_file(f.autostart_entry());
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nExec=\"/"), std::string::npos) << entry;

  ASSERT_TRUE(
      call(f.ctx, "save_settings", args_of(R"({"settings":{"autostart":false}})")).result->ok);
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry()));
}

// `settings.json` is a directory and `xdg/autostart` is a file, so both writes fail. The error
// joins both failures into one message ending in a period. The new settings still apply in memory,
// and the change is still announced.
TEST(SaveSettings, FailuresRejectButTheSettingsApplyAndAreAnnounced) {
  SettingsFixture f;
  std::filesystem::create_directories(f.dir.str("config/settings.json"));
  std::filesystem::create_directories(f.dir.str("xdg"));
  testing::write_file(f.dir.str("xdg/autostart"), "a file where the folder goes");
  Answer a = call(f.ctx, "save_settings", args_of(R"({"settings":{"autostart":true}})"));
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->ok);
  const std::string& e = a.result->error;
  EXPECT_EQ(e.rfind("Your settings could not be saved: ", 0), 0u) << e;
  EXPECT_NE(e.find(". They apply until Mirq quits. Launch at log-in could not be switched on: "),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("autostart: Not a directory."), std::string::npos) << e;
  EXPECT_EQ(e.back(), '.');
  EXPECT_TRUE(f.shared.settings.autostart);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "settings-changed");
}

// The path is always written in double quotes, so a space stays inside a single argument.
TEST(AutostartEntry, TheProgramPathCannotAddArgumentsOrFieldCodes) {
  EXPECT_NE(
      stores::autostart::entry_text("/opt/My Apps/mirq").find("\nExec=\"/opt/My Apps/mirq\"\n"),
      std::string::npos);
  // Quote, dollar sign, backtick and backslash each get escape backslashes, and `%` is doubled. No
  // character of the path can therefore split the command or act as a field code.
  EXPECT_NE(
      stores::autostart::entry_text(R"(/a"b$c`d%f\g)").find(R"(Exec="/a\\"b\\$c\\`d%%f\\\\g")"),
      std::string::npos);
}

TEST(LogLine, PageTextStaysOnItsOwnLine) {
  ApprovalFixture f;
  ASSERT_TRUE(
      call(f.ctx, "log_line", args_of(R"({"message":"a\n2026-01-01 00:00:00 x"})")).result->ok);
  ASSERT_TRUE(call(f.ctx, "log_line",
                   args_of("{\"message\":\"t\\tr\\r\\u0001\\u007f\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"
                           " caf\xC3\xA9 \\\\ \\\"\"}"))
                  .result->ok);
  // `set_paused` logs a line on every call, even when the value does not change.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call(f.ctx, "set_paused", args_of(R"({"paused":true})")).result->ok);
  }
  EXPECT_EQ(f.new_log(), (std::vector<std::string>{
                             "ui  a\\n2026-01-01 00:00:00 x",
                             "ui  t\\tr\\r\\u0001\\u007f\\u0085\\u2028\\u2029 caf\xC3\xA9 \\ \"",
                             "paused: true", "paused: true"}));
  Answer missing = call(f.ctx, "log_line");
  EXPECT_EQ(missing.result->error, "command log_line: required argument message is missing");
}

// `notify` marks the vault as needing a save, and `quit_app` must run that save before it stops,
// which the count of exactly one checks.
TEST(QuitApp, FlushesTheVaultBeforeItStops) {
  Fixture f;
  auto engine = f.manage_engine();
  int saves = 0;
  engine->vault_writer = std::make_shared<stores::vaultfile::VaultWriter>(
      engine->vault, [&saves](stores::vaultfile::LockedVault&) -> std::optional<std::string> {
        ++saves;
        return std::nullopt;
      });
  engine->vault_writer->notify();
  f.ctx.quit = [] {};
  ASSERT_TRUE(call(f.ctx, "quit_app").result->ok);
  EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace mirq::commands
