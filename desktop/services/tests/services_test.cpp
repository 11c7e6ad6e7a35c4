#include "desktop/services/services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/testing/ports.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::services {
namespace {

using testing::lines_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The stores are process-wide and bind to the folders on first use: one folder for every test.
struct Folders {
  TempDir dir;
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude.json")};
  // The relay socket goes to this private folder, not to the user's.
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.str()};
  // Keep the saves away from any keyring of the machine running the tests.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.str("no-bus")};
};
Folders& folders() {
  static Folders f;
  return f;
}

std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  for (auto& line : lines_of(read_file(folders().dir.str("data/mirq.log")))) {
    out.push_back(line.substr(20));  // after "YYYY-MM-DD HH:MM:SS "
  }
  return out;
}

TEST(DesktopServices, StartsInOrderFromTheFilesAndServesCommands) {
  Folders& f = folders();
  std::filesystem::create_directories(f.dir.str("config"));
  write_file(f.dir.str("config/settings.json"), R"({"soundEnabled":false})");
  write_file(f.dir.str("config/policy.json"), "{ not json");
  // The in-app gateway listens on a port from the kernel, never on the user's.
  std::filesystem::create_directories(f.dir.str("data"));
  write_file(f.dir.str("data/gateway.json"),
             testing::gateway_json_with_port(testing::kernel_port()));

  engine::AppHandle app;
  std::vector<std::string> events;
  app.set_sink(
      [&events](std::string_view name, const boost::json::value&) { events.emplace_back(name); });
  StartResult started = DesktopServices::start(app);
  ASSERT_TRUE(started.services) << started.error;
  DesktopServices& s = *started.services;

  EXPECT_FALSE(s.shared().settings.soundEnabled);
  EXPECT_EQ(app.engine(), s.engine());
  EXPECT_EQ(*s.engine()->policy(), mirq::default_policy());
  // The policy is read (and the broken file moved aside) before the start line is written. The
  // in-app gateway, started last on the run time, writes its line when it listens, which on a
  // loaded machine can be before this reads.
  std::vector<std::string> log = log_messages();
  std::erase_if(log, [](const std::string& m) { return m.starts_with("gateway: listening on "); });
  ASSERT_EQ(log.size(), 3u) << read_file(f.dir.str("data/mirq.log"));
  EXPECT_EQ(log[0].rfind("policy.json is invalid (", 0), 0u) << log[0];
  EXPECT_EQ(log[1], kStartLine);
  // The folders are redirected, so the browser bridge is left alone.
  EXPECT_EQ(log[2], "browser bridge: not registered by a development run (data folder redirected)");
  EXPECT_FALSE(std::filesystem::exists(f.dir.str("config/policy.json")));

  // An asynchronous command started just before the stop still answers.
  std::optional<commands::CommandResult> verified;
  bool quit = false;
  commands::CommandContext ctx = s.command_context([&quit] { quit = true; });
  commands::CommandCall call{"audit_verify", boost::json::object{},
                             [&verified](commands::CommandResult r) { verified = std::move(r); }};
  ASSERT_TRUE(commands::invoke_handler(ctx, std::move(call)));
  s.stop();
  ASSERT_TRUE(verified);
  EXPECT_EQ(boost::json::serialize(verified->value), R"({"ok":true,"count":0,"error":null})");
  s.stop();  // once is enough; a second stop does nothing
}

// The services own the status refresher: the engine's requests reach it while they run, and
// stop() ends it, so nothing computes the status (and reads the stores) after it.
TEST(DesktopServices, StopEndsTheStatusRefresher) {
  folders();
  engine::AppHandle app;
  std::mutex m;
  std::condition_variable cv;
  int changes = 0;
  app.set_sink([&](std::string_view name, const boost::json::value&) {
    if (name != "protection-changed") return;
    std::lock_guard lock(m);
    ++changes;
    cv.notify_all();
  });
  StartResult started = DesktopServices::start(app);
  ASSERT_TRUE(started.services) << started.error;
  DesktopServices& s = *started.services;
  {
    std::unique_lock lock(m);
    const int before = changes;
    s.engine()->request_status_refresh();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes > before; }));
  }
  s.engine()->request_status_refresh();  // within the interval: still owed at the stop
  s.stop();
  int at_stop = 0;
  {
    std::lock_guard lock(m);
    at_stop = changes;
  }
  s.engine()->request_status_refresh();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::lock_guard lock(m);
  EXPECT_EQ(changes, at_stop);
}

// The windowed shell builds its windows between the two halves and sets up its own part in the
// callback, which comes after the start line and before the browser bridge.
TEST(DesktopServices, LoadsThenBeginsWithTheHostsSetUpInBetween) {
  // The in-app gateway logs from the run time whenever it is up; only the start's own lines count.
  auto start_lines = [] {
    std::vector<std::string> out;
    for (std::string& line : log_messages())
      if (!line.starts_with("gateway: ")) out.push_back(std::move(line));
    return out;
  };
  const std::size_t before = start_lines().size();
  engine::AppHandle app;
  StartResult loaded = DesktopServices::load(app);
  ASSERT_TRUE(loaded.services) << loaded.error;
  DesktopServices& s = *loaded.services;
  EXPECT_EQ(app.engine(), s.engine());
  EXPECT_EQ(start_lines().size(), before);

  std::vector<std::string> at_callback;
  int calls = 0;
  s.begin([&] {
    ++calls;
    at_callback = start_lines();
  });
  s.begin([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(at_callback.size(), before + 1);
  EXPECT_EQ(at_callback.back(), kStartLine);
  std::vector<std::string> log = start_lines();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log.back(),
            "browser bridge: not registered by a development run (data folder redirected)");
  s.stop();
}

}  // namespace
}  // namespace mirq::services
