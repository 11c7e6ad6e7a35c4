// The protection summary the pages show, its throttled emission and the status watch.
//
// Threads: any thread calls these. StatusRefresher::request only exchanges atomics (and joins a
// thread that has just ended); stop() joins its thread, so never call it from the refresher's own
// callback. "mirq-status" and "mirq-status-watch" hold no lock of theirs while they compute, emit
// or sleep. compute_status takes the gateway slot, gateway configuration, policy, counters and
// vault locks one after another, never two at once: never call it or an emitter while holding one
// of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "desktop/engine/app.hpp"
#include "desktop/engine/folder_watch.hpp"

namespace mirq::engine::status {

struct ProtectionStatus {
  bool hooksInstalled = false;
  bool hookReady = false;
  bool gatewayConfigured = false;
  bool gatewayRunning = false;
  std::string gatewayUrl;
  std::uint64_t gatewayPort = 0;
  bool denyRulesInstalled = false;
  std::string mode = "enforce";
  std::uint64_t vaultSize = 0;
  std::uint64_t maskedTotal = 0;
  std::uint64_t blockedTotal = 0;
  std::uint64_t askedTotal = 0;
  std::uint64_t autoAllowedTotal = 0;
  bool extensionConnected = false;
  std::string policyPath;
  std::string auditPath;
  // What Claude Code's settings name that is not what runs here, for the user; empty when they
  // agree. The hooks: a hook program other than this data folder's. The gateway: another port or
  // token than the gateway's (then `gatewayConfigured` is false).
  std::string hooksMismatch;
  std::string gatewayMismatch;
};

// The gateway part of that comparison: `named` (a gateway URL of the settings) against the
// gateway's own `port` and `token`; `running` words it.
std::string gateway_mismatch(std::string_view named, std::uint16_t port, std::string_view token,
                             bool running);

// Every key, in the order above.
boost::json::object serialize_status(const ProtectionStatus& s);

// Computes the status afresh. Without a managed engine the engine's parts read as an empty vault
// under the default policy with no extension heard from.
ProtectionStatus compute_status(const AppHandle& app);

// Computes the status now and emits it as "protection-changed"; a failure is ignored.
void emit_protection_changed(const AppHandle& app);

inline constexpr std::chrono::milliseconds kRefreshInterval{250};

// The throttle of status refreshes: request() marks the status dirty and makes sure the thread
// "mirq-status" runs the callback: the first request is served at once, later ones at most once
// per `min_interval` after the end of the last emission; the thread ends when nothing is pending.
// The services own the desktop's one (make_status_refresher) and stop it before the stores its
// callback reads go; tests build their own with a callback of theirs.
class StatusRefresher {
 public:
  StatusRefresher(std::chrono::milliseconds min_interval, std::function<void()> callback);
  ~StatusRefresher();  // stop()
  StatusRefresher(const StatusRefresher&) = delete;
  StatusRefresher& operator=(const StatusRefresher&) = delete;

  void request();
  // Until no request is pending and the thread has ended (tests).
  void wait_idle();
  // Ends the thread (a request still waiting out the interval is dropped) and joins it; later
  // requests do nothing.
  void stop();

 private:
  void run();

  const std::chrono::milliseconds min_interval_;
  const std::function<void()> callback_;
  // Guards `last_run_` and wakes the thread's wait for the interval at stop().
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dirty_{false};
  std::atomic<bool> running_{false};
  // Only the caller that took `running_` touches it, and wait_idle() and stop().
  std::mutex thread_mutex_;
  std::thread thread_;
};

// The desktop's refresher: emit_protection_changed with `app`, at most once per 250 ms.
std::shared_ptr<StatusRefresher> make_status_refresher(AppHandle app);
// What the engine and the status watch call to ask for a refresh (EngineInit::refresh_status):
// a request to `refresher` while it lives; nothing once it is gone. It never keeps the refresher
// (and the handle its callback holds) alive.
std::function<void()> refresh_notifier(const std::shared_ptr<StatusRefresher>& refresher);

// ---- the status watch ("mirq-status-watch")

inline constexpr std::chrono::milliseconds kWatchPeriod{5000};
// The browser extension counts as connected this long after its last message.
inline constexpr std::uint64_t kExtensionFreshSecs = 60;

// `seen` (unix seconds of the extension's last message, 0 for never) against `now`; a clock behind
// `seen` counts as no time passed.
bool extension_connected(std::uint64_t seen, std::uint64_t now);

// The process-wide extension-connected flag: whether the browser extension counted as connected
// at the last look. The status watch and the relay both write it, always by exchange, and each
// requests a refresh when its exchange changed it. Returns the value before.
bool exchange_extension_connected(bool connected);
// A message of the browser extension arrived: the flag is set, and the managed engine asked for a
// status refresh when it was clear.
void note_extension_message(const AppHandle& app);

struct WatchHooks {
  std::function<bool()> day_changed;          // locks today's counters; true at a new day
  std::function<bool()> extension_connected;  // as extension_connected() gives it now
  std::function<void()> refresh;              // asks for a status refresh
  // Stores the new connection state and returns the one before; empty: the watch keeps its own.
  std::function<bool(bool)> exchange_connected;
};

// Every period: a refresh when the day changed or the extension's connection state did (it starts
// as not connected). Stops and joins on stop() or destruction.
class StatusWatch {
 public:
  // Nothing when the thread cannot be started.
  static std::unique_ptr<StatusWatch> start(WatchHooks hooks, std::chrono::milliseconds period);
  ~StatusWatch();
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;

  void stop();

 private:
  StatusWatch(WatchHooks hooks, std::chrono::milliseconds period);
  void run();

  WatchHooks hooks_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The desktop's watch: today's counters of the managed engine's audit block (the process-wide one
// without an engine), the managed engine's `extension_seen`, and `refresh`.
std::unique_ptr<StatusWatch> start_status_watch(const AppHandle& app, std::function<void()> refresh,
                                                std::chrono::milliseconds period = kWatchPeriod);

// ---- the settings watch ("mirq-settings-watch")

// What the settings watch compares between two readings of Claude Code's settings.
struct SettingsReading {
  bool hooks = false;        // a hook entry of ours is there
  bool gateway_url = false;  // ANTHROPIC_BASE_URL names the gateway (at its port or an old one)
  bool install_state = false;      // install-state.json is there
  bool gateway_installed = false;  // and it records the gateway as installed
  // install-state.json's device, inode and last write: every apply of the installer rewrites it.
  std::array<std::int64_t, 4> install_stamp{};
  bool operator==(const SettingsReading&) const = default;
};
SettingsReading read_settings();

// The notices for what of Mirq's went missing from the settings between `before` and `now` while
// the install state says it was installed; none when the installer itself wrote in between (the
// install state was rewritten). `settings_path` names the file.
std::vector<std::string> lost_protection(const SettingsReading& before, const SettingsReading& now,
                                         std::string_view settings_path);

// How long a loss waits for the installer's install-state.json before it is told.
inline constexpr std::chrono::milliseconds kOwnWriteGrace{1500};

// Watches Claude Code's settings files (the settings file and settings.local.json beside it)
// and install-state.json: after each change `refresh` (a status refresh, "protection-changed"
// with it) and, for what lost_protection names, a notice on the island, unless install-state.json
// is rewritten within `own_write_grace` (the installer's own removal). The user's file is only
// read. Nothing when there is no settings path or no inotify.
std::unique_ptr<folder_watch::FolderWatch> start_settings_watch(
    const AppHandle& app, std::function<void()> refresh,
    std::chrono::milliseconds own_write_grace = kOwnWriteGrace);

}  // namespace mirq::engine::status
