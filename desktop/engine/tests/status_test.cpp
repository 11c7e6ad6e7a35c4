/*
 * Tests the protection status: the key order of its serialized form, how compute_status gathers
 * hooks, gateway, counters and extension state from an app handle, and the machinery that pushes
 * updates. A StatusRefresher runs its callback on a thread of its own, at most once per interval,
 * and folds requests made during a run into one more run. refresh_notifier gives the engine a
 * callable that does not keep the refresher alive. StatusWatch polls a tick and the extension
 * state and refreshes on a change, while the settings watch follows settings files and reports
 * lost hooks or gateway URLs once. The Desk fixture wires an engine, an audit block and a
 * refresher to an app whose sink records protection-changed payloads.
 */
#include "desktop/engine/status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/policy.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/stores/install_state.hpp"
#include "desktop/testing/agent_folders.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/json_write.hpp"

namespace mirq::engine::status {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using Folders = testing::AgentFolders;

TEST(SerializeStatus, EveryKeyInOrder) {
  ProtectionStatus s;
  s.hooksInstalled = true;
  s.gatewayUrl = "http://127.0.0.1:47821/t/abc";
  s.gatewayPort = 47821;
  s.mode = "monitor";
  s.vaultSize = 3;
  s.maskedTotal = 4;
  s.blockedTotal = 5;
  s.askedTotal = 6;
  s.autoAllowedTotal = 7;
  s.extensionConnected = true;
  s.policyPath = "/c/policy.json";
  s.auditPath = "/d/audit/audit.jsonl";
  s.gatewayMismatch = "Claude Code sends to port 1, but the gateway listens on port 47821";
  // Fields not set come out as their defaults, false or an empty string, and the 18 keys appear in
  // a fixed order, so the compact text is compared whole.
  EXPECT_EQ(mirq::json::to_compact(serialize_status(s)),
            R"({"hooksInstalled":true,"hookReady":false,"gatewayConfigured":false,)"
            R"("gatewayRunning":false,"gatewayUrl":"http://127.0.0.1:47821/t/abc",)"
            R"("gatewayPort":47821,"denyRulesInstalled":false,"mode":"monitor","vaultSize":3,)"
            R"("maskedTotal":4,"blockedTotal":5,"askedTotal":6,"autoAllowedTotal":7,)"
            R"("extensionConnected":true,"policyPath":"/c/policy.json",)"
            R"("auditPath":"/d/audit/audit.jsonl","hooksMismatch":"",)"
            R"("gatewayMismatch":"Claude Code sends to port 1, but the gateway listens on port )"
            R"(47821"})");
}

TEST(ExtensionConnected, UnderSixtySeconds) {
  const std::uint64_t now = 1'700'000'000;
  // Connected means under 60 seconds since last seen: 59 counts, 60 does not, 0 lies far in the
  // past, and a time 30 seconds ahead still counts.
  EXPECT_FALSE(extension_connected(0, now));
  EXPECT_TRUE(extension_connected(now - 59, now));
  EXPECT_FALSE(extension_connected(now - 60, now));
  EXPECT_TRUE(extension_connected(now + 30, now));  // clock behind
}

// An engine over the folders, with an audit block and a status refresher of its own.
struct Desk : Folders {
  // Its daily counters feed the masked, blocked, asked and auto-allowed totals of the status.
  stores::auditlog::Block block{dir.str("data")};
  AppHandle app;
  std::shared_ptr<engine::Engine> engine;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> changes;  // payloads of "protection-changed"
  // Stopped first: it reads the engine and emits into `changes`.
  std::shared_ptr<StatusRefresher> refresher = make_status_refresher(app);

  // Two secrets go into the vault so vaultSize reads 2, and monitor mode sets the status apart
  // from the default enforce.
  Desk() {
    engine::EngineInit init;
    // The engine's refresh requests reach this refresher through the notifier.
    init.refresh_status = refresh_notifier(refresher);
    init.policy = mirq::default_policy();
    init.policy.mode = mirq::PolicyMode::monitor;
    for (const char* v : {"first-secret-value", "second-secret-value"}) {
      mirq::vault::assign_placeholder(init.vault, v, "API_KEY", "API key",
                                      mirq::vault::Category::secret, {}, "test", 1);
    }
    init.home = dir.str("home");
    init.audit = &block;
    engine = std::make_shared<engine::Engine>(std::move(init));
    // Hands the engine to the app, where compute_status finds it.
    app.manage(engine);
    // Only protection-changed payloads are kept; cv wakes any test waiting for changes to grow.
    app.set_sink([this](std::string_view name, const boost::json::value& payload) {
      if (name != "protection-changed") return;
      std::lock_guard<std::mutex> lock(m);
      changes.push_back(mirq::json::to_compact(payload));
      cv.notify_all();
    });
  }
};

TEST(ComputeStatus, GathersEveryPart) {
  Desk d;
  // The settings name this data folder's hook program for the Stop event and a base URL on port 1
  // with token x.
  d.settings(R"({"hooks":{"Stop":[{"hooks":[{"command":"\")" + d.dir.str("data/bin/mirq-hook") +
             R"(\" Stop"}]}]},"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1/t/x"}})");
  stores::install_state::InstallState recorded;
  // The recorded install state has a gateway and deny rules, which denyRulesInstalled reports
  // below.
  recorded.gateway = stores::install_state::GatewayState{"http://127.0.0.1:1/t/x", {}, {}};
  recorded.denyEnabled = true;
  d.install_state(recorded);
  std::filesystem::create_directories(d.dir.str("data/bin"));
  // The hook program exists and is executable (0755), as hookReady expects below.
  write_file(d.dir.str("data/bin/mirq-hook"), "");
  ::chmod(d.dir.str("data/bin/mirq-hook").c_str(), 0755);
  {
    // The counters lock is held only within this block; the four counts map in order to the
    // masked, blocked, asked and auto-allowed totals.
    stores::auditlog::CountersLock today = stores::auditlog::lock_counters(d.block);
    today.counters.counts = {4, 5, 6, 7};
  }
  // Seen ten seconds ago, under sixty, so extensionConnected is true.
  d.engine->extension_seen = stores::activity::now_secs() - 10;

  // No gateway runs: gateway.json is made and reported.
  const std::string gateway_json = d.dir.str("data/gateway.json");
  ASSERT_FALSE(std::filesystem::exists(gateway_json));
  // With no gateway running, compute_status creates gateway.json; loading it afterwards gives the
  // port and token the status used.
  const ProtectionStatus s = compute_status(d.app);
  const stores::gateway_config::GatewayConfig c =
      stores::gateway_config::load_or_create(gateway_json);
  EXPECT_EQ(read_file(gateway_json), stores::gateway_config::to_text(c));
  ProtectionStatus want;
  want.hooksInstalled = want.hookReady = want.denyRulesInstalled = true;
  // The settings name port 1 and token "x": not this gateway's.
  want.gatewayMismatch =
      "Claude Code sends to port 1, but the gateway is set to port " + std::to_string(c.port);
  want.gatewayUrl = "http://127.0.0.1:" + std::to_string(c.port) + "/t/" + c.token;
  want.gatewayPort = c.port;
  want.mode = "monitor";
  want.vaultSize = 2;
  want.maskedTotal = 4;
  want.blockedTotal = 5;
  want.askedTotal = 6;
  want.autoAllowedTotal = 7;
  want.extensionConnected = true;
  want.policyPath = d.dir.str("config/policy.json");
  want.auditPath = d.dir.str("data/audit/audit.jsonl");
  EXPECT_EQ(mirq::json::to_compact(serialize_status(s)),
            mirq::json::to_compact(serialize_status(want)));

  // A running gateway of this process wins over the file.
  {
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    // Filling the shared slot makes a gateway on port 40001 with token tok count as running; it is
    // reset right after, so nothing later sees it.
    slot.slot = stores::gateway_config::Slot{"tok", "https://api.anthropic.com", 40001, nullptr};
  }
  const ProtectionStatus running = compute_status(d.app);
  {
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    slot.slot.reset();
  }
  EXPECT_TRUE(running.gatewayRunning);
  EXPECT_EQ(running.gatewayUrl, "http://127.0.0.1:40001/t/tok");
  EXPECT_EQ(running.gatewayPort, 40001u);
}

// What the settings name is compared with what runs: the gateway's own port and token, and the
// hook program of this data folder. What differs is said, and the gateway is not configured then.
TEST(ComputeStatus, SettingsThatNameAnotherGatewayOrHookSayWhatDiffers) {
  Desk d;
  // Two 64-character tokens: one for the running gateway, one for another.
  const std::string token(64, 'e');
  const std::string other(64, 'd');
  const std::string ours = d.dir.str("data/bin/mirq-hook");
  {
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    slot.slot = stores::gateway_config::Slot{token, "https://api.anthropic.com", 40002, nullptr};
  }
  const auto hooks = [](const std::string& command) {
    return R"("hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" + command +
           R"("}]}]})";
  };
  // Wraps the path in escaped double quotes followed by the event name, as it appears inside JSON
  // text.
  const auto quoted = [](const std::string& path) { return "\\\"" + path + "\\\" PreToolUse"; };
  struct Case {
    std::string settings;
    bool configured;
    std::string gateway, hooks;
  };
  // Each case gives whether the gateway counts as configured and the two expected mismatch texts.
  // A match needs both the port and the token, and localhost with a trailing slash still matches.
  // A URL that is no gateway's gives no gateway text, but the hook is still compared, with quotes
  // around its path dropped from the message.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40002/t/)" + token + R"("},)" +
           hooks(quoted(ours)) + "}",
       true, "", ""},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:40002/t/)" + token + R"(/"}})", true, "",
       ""},
      // The port it moved away from.
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40001/t/)" + token + R"("}})", false,
       "Claude Code sends to port 40001, but the gateway listens on port 40002", ""},
      // Another data folder's gateway and hook.
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40001/t/)" + other + R"("},)" +
           hooks(quoted("/elsewhere/bin/mirq-hook")) + "}",
       false, "Claude Code sends to port 40001, but the gateway listens on port 40002",
       "Claude Code runs /elsewhere/bin/mirq-hook, not " + ours},
      {R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40002/t/)" + other + R"("}})", false,
       "Claude Code sends to port 40002 with another gateway's token", ""},
      // Not a gateway's URL: not configured, nothing to compare.
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://proxy.example.com"},)" +
           hooks("'/older/mirq-hook' PreToolUse") + "}",
       false, "", "Claude Code runs /older/mirq-hook, not " + ours},
      {"{" + hooks("mirq-hook PreToolUse") + "}", false, "",
       "Claude Code runs mirq-hook, not " + ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    d.settings(c.settings);
    const ProtectionStatus s = compute_status(d.app);
    EXPECT_EQ(s.gatewayConfigured, c.configured);
    EXPECT_EQ(s.gatewayMismatch, c.gateway);
    EXPECT_EQ(s.hooksMismatch, c.hooks);
  }
  {
    // Empties the slot so the checks below read gateway.json instead.
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    slot.slot.reset();
  }
  // Without a running gateway, gateway.json's port is the gateway's.
  write_file(d.dir.str("data/gateway.json"),
             stores::gateway_config::to_text({40001, token, "https://api.anthropic.com"}));
  // gateway.json says port 40001 with the same token: 40001 counts as configured, and 40002 is
  // reported against the file's port.
  d.settings(R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40001/t/)" + token + R"("}})");
  EXPECT_TRUE(compute_status(d.app).gatewayConfigured);
  d.settings(R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:40002/t/)" + token + R"("}})");
  EXPECT_EQ(compute_status(d.app).gatewayMismatch,
            "Claude Code sends to port 40002, but the gateway is set to port 40001");
}

// With no engine managed, the status falls back to enforce mode, an empty vault and no extension,
// yet the port is still nonzero.
TEST(ComputeStatus, WithoutAnEngine) {
  Folders f;
  AppHandle app;
  const ProtectionStatus s = compute_status(app);
  EXPECT_EQ(s.mode, "enforce");
  EXPECT_EQ(s.vaultSize, 0u);
  EXPECT_FALSE(s.extensionConnected);
  EXPECT_FALSE(s.gatewayRunning);
  EXPECT_NE(s.gatewayPort, 0u);
}

// The engine asks through the notifier it was built with; the refresher emits the status.
TEST(StatusRefresh, TheEnginesRequestEmitsTheStatusAsProtectionChanged) {
  Desk d;
  // The request reaches the refresher through the notifier given in EngineInit; the wait ends once
  // the sink has stored the first payload.
  d.engine->request_status_refresh();
  std::unique_lock<std::mutex> lock(d.m);
  d.cv.wait(lock, [&] { return !d.changes.empty(); });
  const boost::json::object got = boost::json::parse(d.changes[0]).as_object();
  // All 18 keys are present, hooksInstalled first, and mode and vaultSize come from the Desk
  // engine.
  ASSERT_EQ(got.size(), 18u);
  EXPECT_EQ(got.begin()->key(), "hooksInstalled");
  EXPECT_EQ(got.at("mode"), "monitor");
  EXPECT_EQ(got.at("vaultSize"), 2);
}

// The owner stops the refresher before the audit block it reads goes: a request waiting out the
// interval is dropped, later ones do nothing, and nothing reads the block once it is gone (an
// AddressSanitizer build reports a late read as a use after free).
TEST(StatusRefresh, StoppedBeforeTheStoresGo) {
  Folders f;
  // Kept on the heap so it can be destroyed mid-test, after the refresher has stopped.
  auto block = std::make_unique<stores::auditlog::Block>(f.dir.str("data"));
  AppHandle app;
  std::mutex m;
  std::condition_variable cv;
  int emitted = 0;
  app.set_sink([&](std::string_view name, const boost::json::value&) {
    if (name != "protection-changed") return;
    std::lock_guard<std::mutex> lock(m);
    ++emitted;
    cv.notify_all();
  });
  std::shared_ptr<StatusRefresher> refresher = make_status_refresher(app);
  engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.home = f.dir.str("home");
  init.audit = block.get();
  init.refresh_status = refresh_notifier(refresher);
  const auto engine = std::make_shared<engine::Engine>(std::move(init));
  app.manage(engine);

  engine->request_status_refresh();  // served at once
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return emitted > 0; });
  }
  engine->request_status_refresh();  // waits out the interval after the first
  // Stopping drops the waiting request; the count read now is the baseline.
  refresher->stop();
  int at_stop = 0;
  {
    std::lock_guard<std::mutex> lock(m);
    at_stop = emitted;
  }
  // After the block is freed, a further request must neither emit nor read it; two intervals are
  // waited so that a late emission would have time to show.
  block.reset();
  engine->request_status_refresh();
  std::this_thread::sleep_for(2 * kRefreshInterval);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(emitted, at_stop);
  // Detaches the engine from the app before the locals go.
  app.manage(nullptr);
}

// The notifier never keeps the refresher alive: once its owner lets it go, requests do nothing.
TEST(StatusRefresh, NotifierOutlivesTheRefresher) {
  int calls = 0;
  // An interval of 0 ms serves each request at once.
  auto refresher = std::make_shared<StatusRefresher>(0ms, [&] { ++calls; });
  const std::function<void()> notify = refresh_notifier(refresher);
  notify();
  // wait_idle returns once the run is done, so calls is 1 before the refresher is released.
  refresher->wait_idle();
  EXPECT_EQ(calls, 1);
  refresher.reset();
  // With its last owner gone, a call through the notifier does nothing.
  notify();
  EXPECT_EQ(calls, 1);
}

// ---- the throttle

// Counts emissions; the first one waits until released.
struct LatchedCallback {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  // Counts the call and wakes waiters, then blocks until released; once released is set, later
  // calls pass straight through.
  void operator()() {
    std::unique_lock<std::mutex> lock(m);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  void wait_for_calls(int n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(StatusRefresher, RequestsDuringAnEmissionGiveOneMore) {
  LatchedCallback cb;
  StatusRefresher refresher(20ms, [&] { cb(); });
  // The first request runs at once and is then held inside the callback.
  refresher.request();
  cb.wait_for_calls(1);  // served at once, now held
  // Nine requests made while it runs fold into one more emission, two in all.
  for (int i = 0; i < 9; ++i) refresher.request();
  cb.release();
  refresher.wait_idle();
  EXPECT_EQ(cb.calls, 2);

  // The thread ended; a new request starts another one.
  refresher.request();
  refresher.wait_idle();
  EXPECT_EQ(cb.calls, 3);
}

TEST(StatusRefresher, NextEmissionWaitsTheIntervalFromTheEndOfTheLast) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  // Each run sleeps 10 ms and records its start and end, so the two times differ.
  StatusRefresher refresher(40ms, [&] {
    const auto start = Clock::now();
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(m);
    runs.emplace_back(start, Clock::now());
    cv.notify_all();
  });
  refresher.request();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !runs.empty(); });
  }
  refresher.request();  // within the interval: served when it has passed
  refresher.wait_idle();
  ASSERT_EQ(runs.size(), 2u);
  // The gap runs from the first run's end to the second's start: the interval counts from when an
  // emission finishes, not when it began.
  EXPECT_GE(runs[1].first - runs[0].second, 40ms);
}

TEST(StatusRefresher, NoRequestIsLeftUnserved) {
  // Every emission notes how many requests were made before it began; the last must see all.
  std::atomic<int> requested{0};
  std::atomic<int> seen_by_last{0};
  StatusRefresher refresher(0ms, [&] { seen_by_last = requested.load(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads make 2000 requests each, 8000 in all, yielding now and then to interleave
      // with the worker.
      for (int i = 0; i < 2000; ++i) {
        requested.fetch_add(1);
        refresher.request();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  refresher.wait_idle();
  // The last emission must begin after the final increment and so see all 8000; a request lost
  // while a run was going would leave a smaller number.
  EXPECT_EQ(seen_by_last.load(), 8000);
}

// ---- the watch

TEST(StatusWatch, RefreshesOnANewDayOrAChangeOfTheExtensionsState) {
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  int refreshes = 0;
  bool new_day = false;
  bool connected = false;
  // Counts ticks and reports a new day at most once, because exchange clears the flag as it reads
  // it.
  auto tick = [&] {
    std::lock_guard<std::mutex> lock(m);
    ++ticks;
    cv.notify_all();
    return std::exchange(new_day, false);
  };
  // Two further ticks after a change: the one that saw it has finished.
  auto settle = [&] {
    std::unique_lock<std::mutex> lock(m);
    const int target = ticks + 2;
    cv.wait(lock, [&] { return ticks >= target; });
    return refreshes;
  };
  // Polled every 1 ms: the first callback reports a new day, the second the extension's state, the
  // third counts refreshes.
  std::unique_ptr<StatusWatch> watch = StatusWatch::start({tick,
                                                           [&] {
                                                             std::lock_guard<std::mutex> lock(m);
                                                             return connected;
                                                           },
                                                           [&] {
                                                             std::lock_guard<std::mutex> lock(m);
                                                             ++refreshes;
                                                           },
                                                           {}},
                                                          1ms);
  ASSERT_TRUE(watch);
  // Nothing has changed yet, so there is no refresh at start.
  EXPECT_EQ(settle(), 0);
  {
    std::lock_guard<std::mutex> lock(m);
    connected = true;
  }
  // Connecting gives one refresh; a further settle with no change keeps the count at one.
  EXPECT_EQ(settle(), 1);
  EXPECT_EQ(settle(), 1);
  {
    std::lock_guard<std::mutex> lock(m);
    new_day = true;
  }
  // A new day refreshes once more.
  EXPECT_EQ(settle(), 2);
  {
    std::lock_guard<std::mutex> lock(m);
    connected = false;
  }
  // Disconnecting is a change of state too.
  EXPECT_EQ(settle(), 3);
  // After stop no tick runs: the count stays put over 5 ms.
  watch->stop();
  const int after_stop = ticks;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, after_stop);
}

// ---- the settings watch

TEST(LostProtection, WhatTheInstallStateHadAndTheInstallerDidNotRemove) {
  SettingsReading all;
  // The earlier reading: hooks, gateway URL, install state and installed gateway all present, with
  // an install stamp.
  all.hooks = all.gateway_url = all.install_state = all.gateway_installed = true;
  all.install_stamp = {1, 2, 3, 4};
  const std::string hooks_gone =
      "Mirq's hooks were removed from /h/settings.json: Claude Code's tool calls are no longer "
      "checked";
  const std::string gateway_gone =
      "Mirq's gateway URL was removed from /h/settings.json: Claude Code's model traffic no "
      "longer goes through Mirq";
  struct Case {
    const char* what;
    std::function<void(SettingsReading&)> now;
    std::vector<std::string> notices;
  };
  // A notice is due only for something present before and missing now that the install state had,
  // and only while the stamp is unchanged. A stamp element changed from 2 to 9 means the installer
  // removed them.
  const Case cases[] = {
      {"nothing changed", [](SettingsReading&) {}, {}},
      {"hooks gone", [](SettingsReading& r) { r.hooks = false; }, {hooks_gone}},
      {"URL gone", [](SettingsReading& r) { r.gateway_url = false; }, {gateway_gone}},
      {"both gone",
       [](SettingsReading& r) { r.hooks = r.gateway_url = false; },
       {hooks_gone, gateway_gone}},
      {"the installer removed them",
       [](SettingsReading& r) {
         r.hooks = r.gateway_url = false;
         r.install_stamp[1] = 9;
       },
       {}},
      {"no install state",
       [](SettingsReading& r) {
         r.hooks = r.gateway_url = r.install_state = r.gateway_installed = false;
       },
       {}},
      {"the gateway was never installed",
       [](SettingsReading& r) { r.gateway_url = r.gateway_installed = false; },
       {}},
  };
  for (const Case& c : cases) {
    SettingsReading now = all;
    c.now(now);
    EXPECT_EQ(lost_protection(all, now, "/h/settings.json"), c.notices) << c.what;
  }
  // Coming back is no loss; already missing is no new one.
  SettingsReading none = all;
  none.hooks = none.gateway_url = false;
  EXPECT_TRUE(lost_protection(none, all, "/h/settings.json").empty());
  EXPECT_TRUE(lost_protection(none, none, "/h/settings.json").empty());
}

// The user's editor saves the settings without Mirq's hooks: the status follows at once and the
// island hears of it once; a further save tells nothing new; the installer's own removal none.
TEST(SettingsWatch, RemovedHooksRefreshTheStatusAndTellTheIslandOnce) {
  // Replaces Desk's sink to record both the hooksInstalled value of each status payload and the
  // summaries of notice activity.
  Desk d;
  std::vector<std::string> notices;
  std::vector<bool> hooks_seen;
  d.app.set_sink([&](std::string_view name, const boost::json::value& payload) {
    std::lock_guard<std::mutex> lock(d.m);
    if (name == "protection-changed") {
      hooks_seen.push_back(payload.at("hooksInstalled").as_bool());
    } else if (name == "activity" && payload.at("verdict") == "notice") {
      notices.push_back(std::string(payload.at("summary").as_string()));
    }
    d.cv.notify_all();
  });
  const std::string ours =
      R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"mirq-hook PreToolUse"}]}]}})";
  const std::string settings = d.dir.str("claude-settings.json");
  auto save = [&](const std::string& text) {  // as editors do: a new file renamed over the old
    write_file(settings + ".new", text);
    std::filesystem::rename(settings + ".new", settings);
  };
  // Once `n` emissions came (or 5 s passed) and a little longer: the count of them.
  auto changes = [&](std::size_t n) {
    {
      std::unique_lock<std::mutex> lock(d.m);
      d.cv.wait_for(lock, 5s, [&] { return hooks_seen.size() >= n; });
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(d.m);
    return hooks_seen.size();
  };
  // The notices once `n` came (or `wait` passed: a notice waits out the grace first).
  auto told = [&](std::size_t n, std::chrono::milliseconds wait = 5s) {
    std::unique_lock<std::mutex> lock(d.m);
    d.cv.wait_for(lock, wait, [&] { return notices.size() >= n; });
    return notices;
  };
  d.settings(ours);
  d.install_state({});
  // The watch refreshes the status through Desk's refresher; 800 ms is its final argument, and
  // notices come only after the delay that told waits for.
  std::unique_ptr<folder_watch::FolderWatch> watch =
      start_settings_watch(d.app, refresh_notifier(d.refresher), 800ms);
  ASSERT_TRUE(watch);

  save(R"({"hooks":{}})");
  // Removing the hooks gives exactly one status update, with hooksInstalled false.
  ASSERT_EQ(changes(1), 1u);
  {
    std::lock_guard<std::mutex> lock(d.m);
    EXPECT_FALSE(hooks_seen.back());
  }
  const std::string hooks_gone = "Mirq's hooks were removed from " + settings +
                                 ": Claude Code's tool calls are no longer checked";
  // The notice names the settings path that lost the hooks.
  EXPECT_EQ(told(1), std::vector<std::string>{hooks_gone});

  // A second save without hooks refreshes the status again but tells nothing new.
  save(R"({"hooks":{},"model":"x"})");
  EXPECT_EQ(changes(2), 2u);
  // settings.local.json beside it is watched too.
  write_file(d.dir.str("settings.local.json"), "{}");
  EXPECT_EQ(changes(3), 3u);
  // Waiting 1500 ms for a second notice still finds only one.
  EXPECT_EQ(told(2, 1500ms).size(), 1u);

  // Put back and taken out by the installer: it rewrites install-state.json after the settings,
  // each flushed to the disk first.
  auto installer_state = [&] {
    stores::install_state::InstallState rewritten;
    rewritten.version = 1;
    write_file(d.dir.str("data/install-state.json.tmp"),
               stores::install_state::install_state_to_pretty(rewritten));
    std::filesystem::rename(d.dir.str("data/install-state.json.tmp"),
                            d.dir.str("data/install-state.json"));
  };
  save(ours);
  installer_state();
  // Putting the hooks back refreshes the status; the count is taken as it stands because the
  // install-state write can add updates.
  const std::size_t put_back = changes(4);
  save("{}");
  // The removal and the installer's rewrite come 400 ms apart, before a notice would go out, so
  // the new stamp marks the removal as the installer's and no second notice follows.
  std::this_thread::sleep_for(400ms);
  installer_state();
  EXPECT_GE(changes(put_back + 2), put_back + 2);
  EXPECT_EQ(told(2, 1500ms).size(), 1u);
  watch->stop();
}

}  // namespace
}  // namespace mirq::engine::status
