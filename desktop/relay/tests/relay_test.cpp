#include "desktop/relay/relay_internal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core/policy.hpp"
#include "core/vault.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/relay/extension.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/testing/test_env.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using mirq::platform::Fd;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// The whole program runs against private folders, set before any thread starts.
struct PrivateFolders {
  TempDir dir;
  PrivateFolders() {
    setenv("MIRQ_DATA_DIR", dir.str("data").c_str(), 1);
    setenv("MIRQ_CONFIG_DIR", dir.str("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.str("no-bus")).c_str(), 1);
  }
};
const PrivateFolders kFolders;

// mirq.log's messages (after the timestamp) from line `from` on.
std::vector<std::string> log_from(std::size_t from) {
  std::vector<std::string> out;
  auto lines = lines_of(read_file(kFolders.dir.str("data/mirq.log")));
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].substr(20));
  return out;
}
std::size_t log_size() { return lines_of(read_file(kFolders.dir.str("data/mirq.log"))).size(); }

json::value parse(std::string_view text) { return json::parse(text); }

// A run time of two threads and a blocking pool, with the events the app emits.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    app.set_sink([this](std::string_view name, const json::value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    });
    log_start = log_size();
  }
  ~RelayTest() override {
    stop_runtime();
    app.set_sink({});
  }

  // Lets the connections end; after it nothing the run time runs can emit or request a refresh.
  void stop_runtime() {
    work.reset();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    pool.join();
  }

  struct Conn {
    Fd client;
    std::shared_future<void> done;
    bool finished(std::chrono::milliseconds wait = 30s) const {
      return done.wait_for(wait) == std::future_status::ready;
    }
  };

  // Starts handle_relay_connection over a socket pair; the test holds the client end.
  Conn serve(HookJob job, PeerKind kind = PeerKind::relay(),
             std::optional<std::uint32_t> pid = std::nullopt) {
    Socket server(io);
    Socket client(io);
    asio::local::connect_pair(server, client);
    auto finished = std::make_shared<std::promise<void>>();
    ConnectionContext ctx;
    ctx.blocking = pool.get_executor();
    ctx.hook_job = std::move(job);
    ctx.track_terminal = track_terminal;
    ctx.pending = pending;
    ctx.ack_wait = ack_wait;
    ctx.decision_wait = decision_wait;
    ctx.local_model = local_model;
    asio::co_spawn(
        asio::make_strand(io),
        handle_relay_connection(app, std::move(server), Peer{std::move(kind), pid}, std::move(ctx)),
        [finished](std::exception_ptr) { finished->set_value(); });
    return {Fd(client.release()), finished->get_future().share()};
  }

  HookJob recording_job(engine::effects::HookOutcome outcome) {
    return [this, outcome](const engine::AppHandle&, const json::value& request) {
      jobs.fetch_add(1);
      std::lock_guard lock(mutex);
      last_request = request;
      return outcome;
    };
  }
  HookJob counting_job() { return recording_job({}); }

  static void send(const Conn& c, std::string_view bytes) {
    ASSERT_EQ(mirq::platform::write_all(c.client.get(), bytes, mirq::platform::kNoDeadline).status,
              mirq::platform::IoStatus::ok);
  }
  // Everything the server writes until it disconnects.
  static std::string rest(const Conn& c) {
    return mirq::platform::read_all(c.client.get(), 1 << 20, mirq::platform::deadline_in(30s)).data;
  }
  static std::string reply(const Conn& c) {
    auto r =
        mirq::platform::read_line_until(c.client.get(), 1 << 20, mirq::platform::deadline_in(30s));
    return r.data;
  }

  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  json::value event(const std::string& name) {
    std::lock_guard lock(mutex);
    for (auto& e : events) {
      if (e.first == name) return e.second;
    }
    return nullptr;
  }
  std::vector<std::string> new_log() { return log_from(log_start); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  engine::AppHandle app;
  std::mutex mutex;
  std::vector<std::pair<std::string, json::value>> events;
  json::value last_request;
  std::atomic<int> jobs{0};
  std::size_t log_start = 0;
  // What serve() hands the permission requests and the browser path.
  std::shared_ptr<relay::pipe::Pending> pending = std::make_shared<relay::pipe::Pending>();
  // Generous, since a wait ends when its answer comes; a test that needs one to run out sets a
  // short one and sends nothing in it.
  std::chrono::milliseconds ack_wait = 30s;
  std::chrono::milliseconds decision_wait = 30s;
  relay::extension::LocalModel* local_model = nullptr;
  TerminalTracker track_terminal;
};

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST_F(RelayTest, AnswersLingersThenLogsEmitsAndAppliesEffects) {
  engine::effects::HookOutcome outcome;
  outcome.hook_output =
      parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"no"}})");
  outcome.decision = parse(R"({"verdict":"deny"})");
  engine::PrivacyEvent privacy;
  privacy.source = "hook";
  privacy.direction = "masked";
  stores::activity::ActivityEntry entry;
  entry.id = "a-1";
  entry.event = "PreToolUse";
  outcome.effects.events = {privacy, entry};

  std::vector<std::pair<std::string, std::uint32_t>> tracked;
  track_terminal = [&](const engine::AppHandle&, const std::string& session, std::uint32_t pid) {
    std::lock_guard lock(mutex);
    tracked.emplace_back(session, pid);
  };
  Conn c = serve(recording_job(outcome), PeerKind::relay(), 4242);
  send(c, R"({"hook_event_name":"PreToolUse","session_id":"s-1","tool_response":"big",)"
          R"("mirq_wants_reply":true,"tool_input":{"command":"rm -rf /"}})"
          "\n");
  EXPECT_EQ(reply(c), R"({"stdout":{"hookSpecificOutput":{"hookEventName":"PreToolUse",)"
                      R"("permissionDecision":"deny","permissionDecisionReason":"no"}}})");
  // The client has its answer; nothing else happens while it keeps the connection open.
  EXPECT_FALSE(c.finished(300ms));
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(new_log().empty());

  c.client.reset();
  ASSERT_TRUE(c.finished());
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(last_request.at("session_id"), "s-1");
  EXPECT_EQ(tracked, (std::vector<std::pair<std::string, std::uint32_t>>{{"s-1", 4242}}));
  auto log = new_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(matches(log[0], "hook PreToolUse \xE2\x86\x92 deny in [0-9]+ ms")) << log[0];
  // The pages' copy first, then the effects in their order.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"hook", "privacy", "activity"}));
  // tool_response is gone and the last member took its place; the decision comes last.
  EXPECT_EQ(json::serialize(event("hook")),
            R"({"hook_event_name":"PreToolUse","session_id":"s-1",)"
            R"("tool_input":{"command":"rm -rf /"},"mirq_wants_reply":true,)"
            R"("mirq":{"verdict":"deny"}})");
}

TEST_F(RelayTest, ClientThatNeverClosesIsLetGoAfterTwoSeconds) {
  Conn c = serve(counting_job());
  send(c, "{\"hook_event_name\":\"SessionStart\",\"mirq_wants_reply\":true}\n");
  EXPECT_EQ(reply(c), R"({"stdout":null})");
  const auto replied = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.finished());
  EXPECT_GE(std::chrono::steady_clock::now() - replied, 1900ms);
  EXPECT_EQ(rest(c), "");  // disconnected
  EXPECT_EQ(event_names(), std::vector<std::string>{"hook"});
}

TEST_F(RelayTest, ClientGoneBeforeTheReplyStillGetsItsEffectsOnce) {
  engine::effects::HookOutcome outcome;
  outcome.hook_output = parse(R"({"decision":"block"})");
  stores::activity::ActivityEntry entry;
  entry.id = "a-2";
  outcome.effects.events = {entry};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  HookJob job = recording_job(outcome);
  Conn c = serve([&, open](const engine::AppHandle& a, const json::value& r) {
    open.wait();  // until the client is gone
    return job(a, r);
  });
  send(c, "{\"hook_event_name\":\"UserPromptSubmit\",\"mirq_wants_reply\":true}\n");
  c.client.reset();
  gate.set_value();
  ASSERT_TRUE(c.finished());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"hook", "activity"}));
  auto log = new_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(matches(log[0], "hook UserPromptSubmit \xE2\x86\x92 block in [0-9]+ ms")) << log[0];
}

TEST_F(RelayTest, NoReplyWantedOrNoFinalLineFeedOrNoEventName) {
  struct Case {
    std::string request;
    bool shut_write;  // end the request by closing our side instead of a line feed
    std::string reply;
    std::string log_pattern;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"{\"hook_event_name\":\"SessionEnd\",\"mirq_wants_reply\":false}\n", false, "",
       "hook SessionEnd \xE2\x86\x92 - in [0-9]+ ms"},
      {"{\"hook_event_name\":\"SessionEnd\",\"mirq_wants_reply\":\"yes\"}\n", false, "",
       "hook SessionEnd \xE2\x86\x92 - in [0-9]+ ms"},
      {"{\"hook_event_name\":\"PostToolUse\",\"mirq_wants_reply\":true}", true,
       "{\"stdout\":null}\n", "hook PostToolUse \xE2\x86\x92 - in [0-9]+ ms"},
      {"{\"mirq_wants_reply\":true}\n{\"ignored\":1}\n", true, "{\"stdout\":null}\n",
       "hook  \xE2\x86\x92 - in [0-9]+ ms"},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    const std::size_t before = log_size();
    Conn c = serve(counting_job());
    send(c, k.request);
    if (k.shut_write) ::shutdown(c.client.get(), SHUT_WR);
    EXPECT_EQ(rest(c), k.reply);
    c.client.reset();
    ASSERT_TRUE(c.finished());
    auto log = log_from(before);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(matches(log[0], k.log_pattern)) << log[0];
  }
  EXPECT_EQ(jobs.load(), 4);
  EXPECT_EQ(event_names(), std::vector<std::string>(4, "hook"));
}

std::string nested(std::size_t depth) {
  // {"a": then depth-1 arrays: depth levels in all.
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(RelayTest, UnreadableRequestsEndSilently) {
  const std::vector<std::string> cases = {
      "",        "\n",   "[1,2]\n", "\"PreToolUse\"\n",  "{\"prompt\":\"\xff\"}\n",
      "{\"a\":", "nope", "{}{}\n",  nested(10001) + "\n"};
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    Conn c = serve(counting_job());
    send(c, request);
    ::shutdown(c.client.get(), SHUT_WR);
    EXPECT_EQ(rest(c), "");
    ASSERT_TRUE(c.finished());
  }
  EXPECT_EQ(jobs.load(), 0);
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(new_log().empty());

  // As deep as mirq-hook itself sends is fine.
  Conn c = serve(counting_job());
  send(c, nested(10000) + "\n");
  c.client.reset();
  ASSERT_TRUE(c.finished());
  EXPECT_EQ(jobs.load(), 1);
}

TEST_F(RelayTest, SixteenMebibytesWithoutLineFeedAndOneMore) {
  const std::string head = R"({"hook_event_name":"SessionEnd","mirq_wants_reply":true,"pad":")";
  for (std::size_t size : {kRequestLimit, kRequestLimit + 1}) {
    SCOPED_TRACE(size);
    const std::size_t before = log_size();
    const int jobs_before = jobs.load();
    std::string request = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(request.size(), size);
    Conn c = serve(counting_job());
    std::thread writer([&] {
      (void)mirq::platform::write_all(c.client.get(), request, mirq::platform::kNoDeadline);
      ::shutdown(c.client.get(), SHUT_WR);
    });
    const std::string got = rest(c);
    writer.join();
    ASSERT_TRUE(c.finished());
    if (size == kRequestLimit) {
      EXPECT_EQ(got, "{\"stdout\":null}\n");
      EXPECT_EQ(jobs.load(), jobs_before + 1);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(jobs.load(), jobs_before);
      EXPECT_EQ(log_from(before),
                std::vector<std::string>{"relay request over 16 MiB \xE2\x80\x94 ignored"});
    }
  }
}

TEST_F(RelayTest, PeersThatMayNotSendTheRequestAreRefused) {
  struct Case {
    PeerKind peer;
    std::string event;
    std::string log;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {PeerKind::other("/tmp/x/mirq-hook"), "PreToolUse",
       R"(refused a PreToolUse message from Other("/tmp/x/mirq-hook") (expected Relay))"},
      {PeerKind::other("unknown process"), "SessionStart",
       R"(refused a SessionStart message from Other("unknown process") (expected Relay))"},
      {PeerKind::other("/a \"b\"\\c\n"), "",
       R"(refused a  message from Other("/a \"b\"\\c\n") (expected Relay))"},
      {PeerKind::relay(), "MirqExtension",
       "refused a MirqExtension message from Relay (expected NativeHost)"},
      {PeerKind::native_host(), "PreToolUse",
       "refused a PreToolUse message from NativeHost (expected Relay)"},
      {PeerKind::other("/bin/mirq-native-host"), "MirqExtension",
       R"(refused a MirqExtension message from Other("/bin/mirq-native-host") (expected NativeHost))"},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.log);
    const std::size_t before = log_size();
    Conn c = serve(counting_job(), k.peer, 77);
    json::object request{{"hook_event_name", k.event}, {"mirq_wants_reply", true}};
    send(c, json::serialize(request) + "\n");
    EXPECT_EQ(rest(c), "");
    ASSERT_TRUE(c.finished());
    EXPECT_EQ(log_from(before), std::vector<std::string>{k.log});
  }
  EXPECT_EQ(jobs.load(), 0);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(RelayTest, HookOutputThatIsNoObjectIsSentAsNull) {
  for (const char* output : {R"("allow")", "[1]", "7"}) {
    engine::effects::HookOutcome outcome;
    outcome.hook_output = parse(output);
    Conn c = serve(recording_job(outcome));
    send(c, "{\"hook_event_name\":\"PreToolUse\",\"mirq_wants_reply\":true}\n");
    EXPECT_EQ(reply(c), R"({"stdout":null})") << output;
    c.client.reset();
    ASSERT_TRUE(c.finished());
  }
}

// An engine under the given mode, for the answers that depend on it.
std::shared_ptr<engine::Engine> engine_in(mirq::PolicyMode mode, stores::auditlog::Block& audit) {
  engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.policy.mode = mode;
  init.audit = &audit;
  return std::make_shared<engine::Engine>(std::move(init));
}

TEST_F(RelayTest, FailedJobAsksOrHoldsUnlessMonitoring) {
  const std::string ask =
      R"({"stdout":{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
      R"("permissionDecisionReason":"Mirq could not check this tool call because of an internal )"
      R"(error, so it asks you first. Details are in mirq.log."}}})";
  const std::string hold =
      R"({"stdout":{"decision":"block","reason":"Mirq could not check this prompt for secrets )"
      R"(because of an internal error, so it held it back. Send it again; if this keeps )"
      R"(happening, restart Mirq (details are in mirq.log).","hookSpecificOutput":)"
      R"({"hookEventName":"UserPromptSubmit","suppressOriginalPrompt":true}}})";
  struct Case {
    mirq::PolicyMode mode;
    std::string event;
    std::string reply;
    std::string decision;
  };
  const std::vector<Case> cases = {
      {mirq::PolicyMode::enforce, "PreToolUse", ask, "ask"},
      {mirq::PolicyMode::enforce, "UserPromptSubmit", hold, "block"},
      {mirq::PolicyMode::enforce, "PostToolUse", R"({"stdout":null})", "-"},
      {mirq::PolicyMode::monitor, "PreToolUse", R"({"stdout":null})", "-"},
      {mirq::PolicyMode::monitor, "UserPromptSubmit", R"({"stdout":null})", "-"},
  };
  stores::auditlog::Block audit(kFolders.dir.str("data"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.event);
    app.manage(engine_in(k.mode, audit));
    const std::size_t before = log_size();
    Conn c =
        serve([](const engine::AppHandle&, const json::value&) -> engine::effects::HookOutcome {
          throw std::runtime_error("boom");
        });
    send(c, R"({"hook_event_name":")" + k.event + R"(","mirq_wants_reply":true})" + "\n");
    EXPECT_EQ(reply(c), k.reply);
    c.client.reset();
    ASSERT_TRUE(c.finished());
    auto log = log_from(before);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "hook " + k.event + " failed: boom");
    EXPECT_TRUE(
        matches(log[1], "hook " + k.event + " \xE2\x86\x92 " + k.decision + " in [0-9]+ ms"))
        << log[1];
  }
  app.manage(nullptr);
  EXPECT_EQ(event_names(), std::vector<std::string>(cases.size(), "hook"));
}

// An engine with its own audit log; a relay peer of the hook program's kind answers from it.
class RelayEngineTest : public RelayTest {
 protected:
  RelayEngineTest() : audit(dir.str("data")) {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = dir.str("home");
    init.audit = &audit;
    mirq::vault::assign_placeholder(init.vault, kKey, "API_KEY", "API key",
                                    mirq::vault::Category::secret, std::nullopt, "test", 0);
    eng = std::make_shared<engine::Engine>(std::move(init));
    app.manage(eng);
  }
  ~RelayEngineTest() override {
    stop_runtime();
    app.set_sink({});
    app.manage(nullptr);
  }

  // The request id of the held request's "hook" event, once it is there.
  std::string held_id() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      json::value hook = event("hook");
      if (hook.is_object()) return std::string(hook.at("request_id").as_string());
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no hook event";
    return {};
  }
  // The events but the status thread's "protection-changed", which comes when it comes.
  std::vector<std::string> page_events() {
    std::vector<std::string> out;
    for (std::string& name : event_names()) {
      if (name != "protection-changed") out.push_back(std::move(name));
    }
    return out;
  }
  std::vector<std::string> receipts() {
    return lines_of(read_file(dir.str("data/audit/audit.jsonl")));
  }

  static constexpr std::string_view kKey = "sk-test-9f8e7d6c5b4a39281706";
  TempDir dir;
  stores::auditlog::Block audit;
  std::shared_ptr<engine::Engine> eng;
};

constexpr std::string_view kAllowOutput =
    R"({"stdout":{"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
    R"("decision":{"behavior":"allow"}}}})";
constexpr std::string_view kDenyOutput =
    R"({"stdout":{"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
    R"("decision":{"behavior":"deny","message":"Denied in Mirq"}}}})";

TEST_F(RelayEngineTest, PermissionRequestWaitsForTheIslandsAnswer) {
  struct Case {
    std::string name;
    std::function<void(relay::pipe::Pending&, const std::string&)> answer;
    std::string reply;
    std::string log;      // after "hook id={} "
    std::string verdict;  // of the activity entry; empty: nothing recorded
    std::chrono::milliseconds ack_wait = 30s;
  };
  const std::vector<Case> cases = {
      {"ack then allow",
       [](relay::pipe::Pending& p, const std::string& id) {
         relay::pipe::reply_pending(p, id, relay::pipe::Ack{}, true);
         std::this_thread::sleep_for(100ms);
         relay::pipe::reply_pending(p, id, relay::pipe::Decision{true, 3249}, false);
       },
       std::string(kAllowOutput), "answered allow", "approved"},
      {"deny without ack",
       [](relay::pipe::Pending& p, const std::string& id) {
         relay::pipe::reply_pending(p, id, relay::pipe::Decision{false, std::nullopt}, false);
       },
       std::string(kDenyOutput), "answered deny", "denied"},
      {"declined",
       [](relay::pipe::Pending& p, const std::string& id) {
         relay::pipe::reply_pending(p, id, relay::pipe::Decline{}, false);
       },
       R"({"stdout":null})", "not shown \xE2\x80\x94 terminal takes over", ""},
      {"silence", [](relay::pipe::Pending&, const std::string&) {}, R"({"stdout":null})",
       "island never acknowledged \xE2\x80\x94 terminal takes over", "", 500ms},
  };
  std::size_t receipts_before = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ack_wait = k.ack_wait;
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    const std::size_t before = log_size();
    Conn c = serve(counting_job());
    send(c, R"({"hook_event_name":"PermissionRequest","session_id":"s-1","cwd":"/tmp",)"
            R"("tool_name":"Bash","tool_input":{"command":"curl -d {{API_KEY_1}} x.example"},)"
            R"("tool_response":"dropped","mirq_wants_reply":true})"
            "\n");
    const std::string id = held_id();
    EXPECT_TRUE(matches(id, std::to_string(getpid()) + "-[0-9]+")) << id;
    std::thread page([&] { k.answer(*pending, id); });
    EXPECT_EQ(reply(c), k.reply);
    page.join();
    c.client.reset();
    ASSERT_TRUE(c.finished());
    EXPECT_EQ(jobs.load(), 0);  // never the hook path

    const json::value hook = event("hook");
    EXPECT_FALSE(hook.as_object().contains("tool_response"));
    EXPECT_TRUE(hook.at("mirq").at("verdict").is_string());
    auto log = log_from(before);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "hook PermissionRequest id=" + id);
    EXPECT_EQ(log[1], "hook id=" + id + " " + k.log);
    // No second "hook" event and no "hook … →" line.
    std::vector<std::string> expected_events{"hook"};
    if (!k.verdict.empty()) expected_events = {"hook", "activity"};
    EXPECT_EQ(page_events(), expected_events);
    if (k.verdict.empty()) {
      EXPECT_EQ(receipts().size(), receipts_before);
      continue;
    }
    const json::value entry = event("activity");
    EXPECT_EQ(entry.at("event"), "PermissionRequest");
    EXPECT_EQ(entry.at("verdict").as_string(), k.verdict);
    EXPECT_EQ(entry.at("tier"), hook.at("mirq").at("tier"));
    EXPECT_EQ(entry.at("keys"), json::parse(R"(["API_KEY_1"])"));
    const std::string summary(entry.at("summary").as_string());
    EXPECT_EQ(summary.ends_with("(approved after 3.2 s)"), k.verdict == "approved") << summary;
    ASSERT_EQ(receipts().size(), ++receipts_before);
    const json::value receipt = json::parse(receipts().back());
    EXPECT_EQ(receipt.at("verdict"), k.verdict == "approved" ? "approved" : "denied_by_user");
    EXPECT_EQ(receipt.at("summary").as_string(), summary);
  }
  // Answers after the end find nothing.
  const std::size_t before = log_size();
  relay::pipe::reply_pending(*pending, std::to_string(getpid()) + "-1", relay::pipe::Ack{}, true);
  EXPECT_TRUE(log_from(before).back().ends_with("no pending request"));
}

TEST_F(RelayEngineTest, PermissionRequestWithoutToolOrReplyIsStillHeldAndRecorded) {
  Conn c = serve(counting_job());
  send(c, "{\"hook_event_name\":\"PermissionRequest\"}\n");
  const std::string id = held_id();
  const json::value hook = event("hook");
  EXPECT_FALSE(hook.as_object().contains("mirq"));
  relay::pipe::reply_pending(*pending, id, relay::pipe::Decision{true, std::nullopt}, false);
  ASSERT_TRUE(c.finished());
  EXPECT_EQ(rest(c), "");  // no reply line when none is wanted
  const json::value entry = event("activity");
  EXPECT_EQ(entry.at("tool"), "");
  EXPECT_EQ(entry.at("tier"), "low");
  EXPECT_EQ(entry.at("score"), 0);
  EXPECT_EQ(entry.at("sessionId"), "unknown");
  EXPECT_EQ(entry.at("summary").as_string().find(" after "), std::string::npos);
}

TEST_F(RelayEngineTest, AcknowledgedRequestTimesOutOrIsReleased) {
  decision_wait = 300ms;  // the acknowledgement comes; nothing after it
  for (const bool release : {false, true}) {
    const std::size_t before = log_size();
    Conn c = serve(counting_job());
    send(c, "{\"hook_event_name\":\"PermissionRequest\",\"mirq_wants_reply\":true}\n");
    const std::string id = held_id();
    relay::pipe::reply_pending(*pending, id, relay::pipe::Ack{}, true);
    if (release) relay::pipe::reply_pending(*pending, id, relay::pipe::Decline{}, false);
    EXPECT_EQ(reply(c), R"({"stdout":null})");
    c.client.reset();
    ASSERT_TRUE(c.finished());
    EXPECT_EQ(log_from(before).back(),
              "hook id=" + id +
                  (release ? " released without a decision"
                           : " timed out \xE2\x80\x94 terminal takes over"));
    std::lock_guard lock(mutex);
    events.clear();
  }
}

// A local model that is always there and finds nothing.
class ReachableModel final : public relay::extension::LocalModel {
 public:
  bool probe_reachable(engine::Engine&, const mirq::LocalAiConfig&) override { return true; }
  std::vector<std::string> scan_and_learn(engine::Engine&, std::string_view,
                                          std::optional<net::model_http::TimePoint>) override {
    return {};
  }
  std::vector<std::string> deep_scan(engine::Engine&, std::string_view,
                                     std::optional<net::model_http::TimePoint>) override {
    return {};
  }
};

TEST_F(RelayEngineTest, BrowserMessagesAreAnsweredAppliedAndMarkTheContact) {
  auto ask = [&](std::string_view message) {
    Conn c = serve(counting_job(), PeerKind::native_host());
    send(c, std::string(R"({"hook_event_name":"MirqExtension","mirq_wants_reply":true,)") +
                R"("message":)" + std::string(message) + "}\n");
    std::string line = reply(c);
    c.client.reset();
    EXPECT_TRUE(c.finished());
    return line;
  };
  const std::size_t before = log_size();
  engine::status::exchange_extension_connected(false);
  EXPECT_EQ(ask(R"({"op":"hello","id":7})"),
            R"({"reply":{"ok":true,"app":"mirq","version":"0.1.1"}})");
  EXPECT_TRUE(engine::status::exchange_extension_connected(true));
  EXPECT_GT(eng->extension_seen.load(), 0u);

  // A mask's effects are applied before the answer goes out.
  const json::value mask = json::parse(
      ask(R"({"op":"mask","text":"key sk-test-9f8e7d6c5b4a39281706","site":"chat.example"})"));
  EXPECT_EQ(mask.at("reply").at("text"), "key {{API_KEY_1}}");
  EXPECT_EQ(page_events(), (std::vector<std::string>{"privacy", "activity"}));
  EXPECT_EQ(event("activity").at("event"), "Browser");
  EXPECT_EQ(receipts().size(), 1u);

  // policy: answered in the connection task, the contact marked first.
  ReachableModel model;
  local_model = &model;
  eng->extension_seen.store(0);
  engine::status::exchange_extension_connected(false);
  mirq::Policy on = mirq::default_policy();
  on.localAi.enabled = true;
  ASSERT_FALSE(eng->save_policy(on).has_value());
  const json::value policy = json::parse(ask(R"({"op":"policy"})"));
  EXPECT_TRUE(policy.at("reply").at("localAi").at("reachable").as_bool());
  EXPECT_GT(eng->extension_seen.load(), 0u);
  EXPECT_TRUE(engine::status::exchange_extension_connected(true));
  EXPECT_EQ(ask(R"({"op":"deepScan","text":"  "})"),
            R"({"reply":{"ok":true,"enabled":false,"added":[]}})");

  // The browser path writes no log line and no "hook" event.
  EXPECT_TRUE(log_from(before).empty());
  for (const std::string& name : event_names()) EXPECT_NE(name, "hook");

  // Without an engine no operation can run.
  app.manage(nullptr);
  EXPECT_EQ(ask(R"({"op":"hello"})"), R"({"reply":{"ok":false,"error":"internal error"}})");
  EXPECT_EQ(ask(R"({"op":"policy"})"), R"({"reply":{"ok":false,"error":"internal error"}})");
}

TEST(RelayPieces, UiCopyCutsLongTextsAtAnyDepth) {
  std::string limit;
  for (int i = 0; i < 2000; ++i) limit += "\xC3\xA9";  // é: two bytes, one character
  const std::string over = limit + "\xC3\xA9";
  const std::string cut = limit + "\xE2\x80\xA6";
  json::object request{{"a", 1},
                       {"tool_response", "x"},
                       {"tool_input", {{"deep", json::array{over, limit, 5}}, {"k", over}}},
                       {"z", true}};
  json::object ui = hook_ui_payload(request);
  json::object expected{
      {"a", 1}, {"z", true}, {"tool_input", {{"deep", json::array{cut, limit, 5}}, {"k", cut}}}};
  EXPECT_EQ(ui, expected);
  EXPECT_EQ(json::serialize(ui).find("tool_response"), std::string::npos);
  EXPECT_EQ(shorten_text(limit), limit);
  EXPECT_EQ(shorten_text(over), cut);
  EXPECT_EQ(shorten_text(std::string(2001, 'a')), std::string(2000, 'a') + "\xE2\x80\xA6");
}

TEST(RelayPieces, DecisionTextAndReplyLine) {
  struct Case {
    const char* output;  // null: no output
    const char* decision;
  };
  const std::vector<Case> cases = {
      {nullptr, "-"},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", "allow"},
      {R"({"hookSpecificOutput":{"permissionDecision":3},"decision":"block"})", "-"},
      {R"({"hookSpecificOutput":{"hookEventName":"X"},"decision":"block"})", "block"},
      {R"({"decision":false})", "-"},
      {R"("deny")", "-"},
  };
  for (const Case& k : cases) {
    std::optional<json::value> out;
    if (k.output) out = parse(k.output);
    EXPECT_EQ(decision_text(out), k.decision) << (k.output ? k.output : "none");
  }
  EXPECT_EQ(json::serialize(hook_reply_line(std::nullopt)), R"({"stdout":null})");
  EXPECT_EQ(json::serialize(hook_reply_line(parse(R"({"a":1})"))), R"({"stdout":{"a":1}})");
}

TEST(RelayPieces, PeerKindDebugRendering) {
  EXPECT_EQ(debug_string(PeerKind::relay()), "Relay");
  EXPECT_EQ(debug_string(PeerKind::native_host()), "NativeHost");
  EXPECT_EQ(debug_string(PeerKind::other("C:\\x \"y\"\t\x01")), R"(Other("C:\\x \"y\"\t\u{1}"))");
}

// A fake data folder, a build folder beside it and files to point at.
struct Layout {
  TempDir dir;
  std::string hook = dir.str("data/bin/mirq-hook");
  std::string host = dir.str("data/bin/mirq-native-host");
  std::string own = dir.str("build/mirq");
  Layout() {
    fs::create_directories(dir.str("data/bin"));
    fs::create_directories(dir.str("build"));
    fs::create_directories(dir.str("elsewhere"));
    for (const char* f :
         {"data/bin/mirq-hook", "data/bin/mirq-native-host", "build/mirq", "build/MIRQ-Hook",
          "build/mirq-native-host", "elsewhere/mirq-hook", "data/bin/MIRQ-HOOK"}) {
      write_file(dir.str(f), "x");
    }
    fs::create_symlink(hook, dir.str("elsewhere/link"));
  }
};

TEST(RelayPeers, IdentifyProgram) {
  Layout l;
  struct Case {
    std::optional<std::string> program;
    PeerKind expected;
  };
  const std::vector<Case> cases = {
      {l.hook, PeerKind::relay()},
      {l.host, PeerKind::native_host()},
      {l.dir.str("build/MIRQ-Hook"), PeerKind::relay()},  // beside the desktop program
      {l.dir.str("build/mirq-native-host"), PeerKind::native_host()},
      {l.dir.str("elsewhere/mirq-hook"), PeerKind::other(l.dir.str("elsewhere/mirq-hook"))},
      // Another file, in the right folder, with a name that differs only in case.
      {l.dir.str("data/bin/MIRQ-HOOK"), PeerKind::other(l.dir.str("data/bin/MIRQ-HOOK"))},
      {l.own, PeerKind::other(l.own)},
      {l.dir.str("build/gone/mirq-hook"), PeerKind::other(l.dir.str("build/gone/mirq-hook"))},
      {std::nullopt, PeerKind::other("unknown process")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(identify_program(k.program, l.hook, l.host, l.own), k.expected)
        << k.program.value_or("none");
  }
  // Links are followed on both sides.
  EXPECT_TRUE(paths_equal(l.dir.str("elsewhere/link"), l.hook));
  EXPECT_FALSE(paths_equal(l.dir.str("missing"), l.dir.str("missing")));
  // No data folder and no own program: only the name is known, which is not enough.
  EXPECT_EQ(identify_program(l.hook, std::nullopt, std::nullopt, std::nullopt),
            PeerKind::other(l.hook));
}

TEST(RelayPeers, ANativeHostCountsOnlyUnderARegisteredBrowser) {
  const std::vector<std::string> browsers = {"/usr/lib/chromium/chromium", "/opt/b/brave"};
  const std::string host = "/d/bin/mirq-native-host";
  EXPECT_EQ(native_host_started_by(host, "/opt/b/brave", browsers), PeerKind::native_host());
  EXPECT_EQ(debug_string(native_host_started_by(host, "/usr/bin/python3", browsers)),
            R"x(Other("/d/bin/mirq-native-host (started by /usr/bin/python3)"))x");
  EXPECT_EQ(native_host_started_by(host, std::nullopt, browsers),
            PeerKind::other(host + " (started by unknown process)"));
  EXPECT_EQ(native_host_started_by(host, "/opt/b/brave", {}),
            PeerKind::other(host + " (started by /opt/b/brave)"));
}

TEST(RelayPeers, IdentifyPeerOverARealSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd a(fds[0]);
  Fd b(fds[1]);
  // This test program is neither companion.
  Peer peer = identify_peer(a.get());
  EXPECT_EQ(peer.kind, PeerKind::other(*mirq::platform::current_exe_path()));
  EXPECT_EQ(peer.pid, static_cast<std::uint32_t>(getpid()));
}

TEST(RelayPeers, AnotherUserIsAnUnknownProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string path = dir.str("s.sock");
  Fd server(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setuid(65534) != 0) _exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    char c;
    (void)::read(s, &c, 1);
    _exit(0);
  }
  Fd conn(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(conn.valid());
  Peer peer = identify_peer(conn.get());
  EXPECT_EQ(peer.kind, PeerKind::other("unknown process"));
  conn.reset();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real hook program where the installer puts it; returns that path.
std::string install_hook() {
  const std::string hook = *stores::folders::hook_exe_path();
  fs::create_directories(fs::path(hook).parent_path());
  fs::copy_file(MIRQ_HOOK_PROGRAM, hook, fs::copy_options::overwrite_existing);
  return hook;
}

// Starts `program` reading `in` as process `pid`: a pid chosen as a checkpoint restore does, so
// that a freed pid is taken at once. -1 when this kernel or process may not choose.
pid_t start_as(pid_t pid, const std::string& program, int in) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t wanted = pid;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // Only system calls here: the parent runs threads.
    ::dup2(in, 0);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("Stop"), nullptr};
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  return static_cast<pid_t>(child);
}

// A client that connected and exited before it was named, its pid since taken by the installed
// hook: the connection is still the client's, so it is nobody the relay knows.
TEST(RelayPeers, APeerThatExitedBeforeItWasNamedIsRefused) {
  const std::string hook = install_hook();
  TempDir dir;
  const std::string path = dir.str("s.sock");
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  Fd conn(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Fd in_read(in[0]);
  Fd in_write(in[1]);
  const pid_t taker = start_as(client, hook, in[0]);
  if (taker < 0) GTEST_SKIP() << "cannot choose a process id here: " << std::strerror(errno);
  ASSERT_EQ(taker, client);
  // The hook waits for its input: the pid names it now.
  const std::string installed = fs::canonical(hook).string();
  const auto by = std::chrono::steady_clock::now() + 30s;
  while (mirq::platform::peer_program_path(client) != installed &&
         std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(mirq::platform::peer_program_path(client), installed);

  EXPECT_EQ(debug_string(identify_peer(conn.get()).kind), R"(Other("unknown process"))");

  in_write.reset();
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
}

TEST(RelayHelpers, LocalAiFindingsLabelsAndVaultText) {
  engine::AppHandle app;
  std::vector<std::pair<std::string, json::value>> events;
  std::mutex m;
  app.set_sink([&](std::string_view name, const json::value& payload) {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload);
  });
  engine::record::record_local_ai_findings(app, {}, "browser", std::nullopt);
  EXPECT_TRUE(events.empty());
  engine::record::record_local_ai_findings(app, {"API_KEY_1"}, "browser", std::nullopt);
  engine::record::record_local_ai_findings(app, {"EMAIL_1", "EMAIL_2"}, "hook", "s-9");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "activity");
  const json::object& one = events[0].second.as_object();
  EXPECT_EQ(one.at("summary"), "Local AI found 1 new value to mask: {{API_KEY_1}}");
  EXPECT_EQ(one.at("headline"),
            "Local AI found 1 new value to mask: {{API_KEY_1}} (masked from the next request on)");
  EXPECT_EQ(one.at("event"), "LocalAI");
  EXPECT_EQ(one.at("tool"), "browser");
  EXPECT_EQ(one.at("verdict"), "masked");
  EXPECT_EQ(one.at("sessionId"), "");
  EXPECT_EQ(events[1].first, "protection-changed");
  const json::object& two = events[2].second.as_object();
  EXPECT_EQ(two.at("summary"), "Local AI found 2 new values to mask: {{EMAIL_1}}, {{EMAIL_2}}");
  EXPECT_EQ(two.at("sessionId"), "s-9");

  mirq::vault::Vault vault;
  auto key =
      mirq::vault::assign_placeholder(vault, "sk-test-1234567890", "API_KEY", "API key",
                                      mirq::vault::Category::secret, std::nullopt, "test", 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(json::serialize(engine::record::secret_key_labels({*key, "EMAIL_7"}, vault)),
            R"([{"key":")" + *key + R"(","label":"API key"},{"key":"EMAIL_7","label":""}])");

  stores::auditlog::Block audit(kFolders.dir.str("data"));
  engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.vault = std::move(vault);
  init.audit = &audit;
  engine::Engine engine(std::move(init));
  json::value summary = json::parse(engine::record::vault_summary_json(engine));
  EXPECT_EQ(summary.at("entries").as_array().at(0).at("value"), "sk-test-1234567890");
}

TEST(RelayHelpers, ANoticeIsOneActivityEntryAndALogLine) {
  engine::AppHandle app;
  std::vector<std::pair<std::string, json::value>> events;
  app.set_sink([&](std::string_view name, const json::value& payload) {
    events.emplace_back(std::string(name), payload);
  });
  const std::size_t before = log_size();
  engine::record::record_notice(app, "Programs", "Mirq put back its hook program");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "activity");
  const json::object& entry = events[0].second.as_object();
  EXPECT_EQ(entry.at("event"), "Programs");
  EXPECT_EQ(entry.at("tool"), "Mirq");
  EXPECT_EQ(entry.at("verdict"), "notice");
  EXPECT_EQ(entry.at("summary"), "Mirq put back its hook program");
  EXPECT_EQ(entry.at("headline"), "Mirq put back its hook program");
  EXPECT_EQ(log_from(before), (std::vector<std::string>{"Mirq put back its hook program"}));
}

// ---- the server

class RelayServerTest : public RelayTest {
 protected:
  std::string path = kFolders.dir.str("srv/mirq.sock");
  RelayServerTest() { fs::create_directories(kFolders.dir.str("srv")); }

  std::unique_ptr<RelayServer> start(HookJob job,
                                     std::chrono::milliseconds request_wait = kRequestLineWait,
                                     std::optional<asio::any_io_executor> blocking = {}) {
    ConnectionContext ctx;
    ctx.blocking = blocking ? *blocking : pool.get_executor();
    ctx.hook_job = std::move(job);
    ctx.request_wait = request_wait;
    return RelayServer::start_at(path, app, io.get_executor(), std::move(ctx));
  }
  Fd connect() {
    // A backlog that stays full this long means the server does not accept at all.
    auto r = mirq::platform::connect_relay(path, std::chrono::seconds(30));
    EXPECT_EQ(r.status, mirq::platform::ConnectStatus::connected);
    return std::move(r.fd);
  }
};

TEST_F(RelayServerTest, OneServerPerSocketAndAStaleOneIsReplaced) {
  auto server = start(counting_job());
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock is held: a second server touches nothing and says why.
  const std::size_t before = log_size();
  EXPECT_FALSE(start(counting_job()));
  EXPECT_EQ(log_from(before), std::vector<std::string>{"cannot open the relay pipe: " + path +
                                                       ".lock is held by another Mirq"});

  // Served: this test program is no companion, so it is refused.
  Fd client = connect();
  ASSERT_TRUE(mirq::platform::write_all(client.get(), "{\"hook_event_name\":\"X\"}\n",
                                        mirq::platform::kNoDeadline)
                  .status == mirq::platform::IoStatus::ok);
  EXPECT_EQ(mirq::platform::read_all(client.get(), 100, mirq::platform::deadline_in(30s)).data, "");
  server->stop();
  EXPECT_FALSE(fs::exists(path));

  // A socket file nobody answers on is stale.
  {
    Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  server = start(counting_job());
  ASSERT_TRUE(server);
  Fd again = connect();
  EXPECT_TRUE(again.valid());
  server->stop();

  // Any other file stays where it is.
  write_file(path, "mine");
  EXPECT_FALSE(start(counting_job()));
  EXPECT_EQ(read_file(path), "mine");
  fs::remove(path);
}

TEST_F(RelayServerTest, ALiveSocketWithoutTheLockIsLeftAlone) {
  Fd other(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  const std::size_t before = log_size();
  EXPECT_FALSE(start(counting_job()));
  EXPECT_EQ(log_from(before), std::vector<std::string>{"cannot open the relay pipe: " + path +
                                                       ": another server answers there"});
  EXPECT_TRUE(fs::exists(path));
  other.reset();
  fs::remove(path);
}

// A Mirq that quits lets its socket go within moments: a start meanwhile waits and takes it.
TEST_F(RelayServerTest, AStartWhileAnotherServerQuitsTakesTheSocketOnceFree) {
  auto first = start(counting_job());
  ASSERT_TRUE(first);
  const std::size_t before = log_size();
  std::thread quitting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first->stop();
  });
  auto second = start(counting_job());
  quitting.join();
  ASSERT_TRUE(second) << ::testing::PrintToString(log_from(before));
  EXPECT_EQ(log_from(before), std::vector<std::string>{});
  EXPECT_TRUE(connect().valid());
  second->stop();
}

// Whether the server closed this client's connection (without a byte).
bool closed(const Fd& fd, std::chrono::milliseconds wait) {
  auto r = mirq::platform::read_all(fd.get(), 100, mirq::platform::deadline_in(wait));
  return r.status == mirq::platform::IoStatus::ok && r.data.empty();
}

TEST_F(RelayServerTest, ClientsThatSendNothingMakeWayForARequest) {
  auto server = start(counting_job(), 60s);
  ASSERT_TRUE(server);
  // Idle clients, as many as the server keeps open; their requests never come.
  std::vector<Fd> idle;
  for (std::size_t i = 0; i < kMaxConnections + kMaxWaiting; ++i) idle.push_back(connect());
  Fd late = connect();
  ASSERT_TRUE(mirq::platform::write_all(late.get(), "{}\n", mirq::platform::kNoDeadline).status ==
              mirq::platform::IoStatus::ok);
  const std::size_t before = log_size();
  // Served (refused: this program is no companion) while the idle ones wait on.
  EXPECT_TRUE(closed(late, 30s));
  EXPECT_EQ(log_from(before),
            std::vector<std::string>{"refused a  message from Other(\"" +
                                     *mirq::platform::current_exe_path() + "\") (expected Relay)"});
  // The room came from the one that had waited longest, not from the newest.
  EXPECT_TRUE(closed(idle.front(), 30s));
  EXPECT_EQ(
      mirq::platform::read_all(idle.back().get(), 100, mirq::platform::deadline_in(200ms)).status,
      mirq::platform::IoStatus::timeout);
  // Stopping ends the connections still waiting for their request.
  server->stop();
  for (const Fd& fd : idle) EXPECT_TRUE(closed(fd, 30s));
}

TEST_F(RelayServerTest, ARequestLineNotSentInTimeClosesTheConnection) {
  auto server = start(counting_job(), 300ms);
  ASSERT_TRUE(server);
  Fd silent = connect();
  Fd partial = connect();
  ASSERT_TRUE(
      mirq::platform::write_all(partial.get(), "{\"hook_event_name\":", mirq::platform::kNoDeadline)
          .status == mirq::platform::IoStatus::ok);
  const std::size_t before = log_size();
  EXPECT_TRUE(closed(silent, 30s));
  EXPECT_TRUE(closed(partial, 30s));
  EXPECT_EQ(log_from(before), std::vector<std::string>{});
  EXPECT_TRUE(server->wait_idle(30s));
  server->stop();
}

// The sockets this process holds: the server's and the clients' ends alike, and none of the
// other descriptors the server opens for a moment (a peer's pidfd, say).
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).native().starts_with("socket:")) ++n;
  }
  return n;
}

// Waits up to 60 s for `ready`.
bool soon(const std::function<bool()>& ready) {
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(10ms);
  return ready();
}

TEST_F(RelayServerTest, APeerThatWaitsForAPlaceIsNamedWhileItRuns) {
  // The installed hook, run once per place, its job held until the end: every place is taken.
  const std::string hook = install_hook();
  ::chmod(fs::path(path).parent_path().c_str(), 0700);  // the hook's runtime folder
  const std::string event_file = kFolders.dir.str("srv-event.json");
  write_file(event_file, R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash",)"
                         R"("tool_input":{"command":"ls"}})");
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  auto release = [&] {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };
  struct Release {
    std::function<void()> go;
    ~Release() { go(); }
  } release_at_end{release};
  asio::thread_pool holders(kMaxConnections + 2);
  auto server = start(
      [&](const engine::AppHandle&, const json::value&) {
        jobs.fetch_add(1);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        return engine::effects::HookOutcome{};
      },
      kRequestLineWait, holders.get_executor());
  ASSERT_TRUE(server);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
  }
  env.push_back("XDG_RUNTIME_DIR=" + fs::path(path).parent_path().string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<pid_t> hooks;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, event_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(hook.c_str()), const_cast<char*>("PreToolUse"),
                          nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, hook.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    hooks.push_back(pid);
  }
  ASSERT_TRUE(soon([&] { return jobs.load() == static_cast<int>(kMaxConnections); }))
      << jobs.load() << " of the hooks hold a place";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Fd go_read(go[0]);
  Fd go_write(go[1]);
  // The server's ends of the hooks' connections, and ours of nothing else.
  const std::size_t full = open_sockets();
  // A client that sends its request while every place is taken and gives up before one frees,
  // as a hook past its deadline does. Only system calls in the child: the parent runs threads.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    static constexpr char kLine[] = "{}\n";
    if (::write(fd, kLine, sizeof kLine - 1) != sizeof kLine - 1) ::_exit(1);
    ::close(go[1]);
    char c;
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_TRUE(soon([&] { return open_sockets() > full; }))
      << "the server took no connection while it was full";
  // The server names a peer before it takes the next connection: once it has taken one more,
  // the child is named, and it may go. The extra client closes before any place frees, and is
  // served, if first, as a connection that ends without a word.
  Fd extra = connect();
  ASSERT_TRUE(soon([&] { return open_sockets() == full + 3; })) << "the extra client was not taken";
  extra.reset();
  go_write.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::size_t before = log_size();
  release();
  const std::string refused = "refused a  message from Other(\"" +
                              *mirq::platform::current_exe_path() + "\") (expected Relay)";
  auto refusals = [&] {
    std::vector<std::string> out;
    for (std::string& line : log_from(before)) {
      if (line.starts_with("refused")) out.push_back(std::move(line));
    }
    return out;
  };
  soon([&] { return !refusals().empty(); });
  // Named as the program that connected, not as a process nobody knows.
  EXPECT_EQ(refusals(), std::vector<std::string>{refused});
  for (pid_t pid : hooks) ::waitpid(pid, &status, 0);
  server->stop();
  holders.join();
}

}  // namespace
}  // namespace mirq::relay
