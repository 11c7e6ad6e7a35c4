/*
 * Builds the protection status the pages show and keeps it current. compute_status gathers a
 * snapshot from the running gateway's slot or its saved config, the agent settings, the policy
 * mode, today's audit counters, the vault size and how recently the extension spoke;
 * emit_protection_changed sends it serialised as "protection-changed". StatusRefresher merges
 * requests onto one worker thread that calls back at most once per interval. StatusWatch polls for
 * a new day or an extension that came or went, and the settings watch records a notice when hooks
 * or the gateway URL vanish while the install state stays unchanged.
 */
#include "desktop/engine/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>

#include "core/gateway_url.hpp"
#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/stores/install_state.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"

namespace mirq::engine::status {
namespace {

// The engine's audit block, or the process-wide one where no engine is managed.
stores::auditlog::Block& audit_block_of(const engine::Engine* e) {
  return e ? e->audit_block() : stores::auditlog::process_block();
}

}  // namespace

// ---- serialisation

boost::json::object serialize_status(const ProtectionStatus& s) {
  boost::json::object o;
  // Eighteen keys are set below and the reservation matches them, so adding a field means raising
  // it too.
  o.reserve(18);
  o["hooksInstalled"] = s.hooksInstalled;
  o["hookReady"] = s.hookReady;
  o["gatewayConfigured"] = s.gatewayConfigured;
  o["gatewayRunning"] = s.gatewayRunning;
  o["gatewayUrl"] = s.gatewayUrl;
  o["gatewayPort"] = s.gatewayPort;
  o["denyRulesInstalled"] = s.denyRulesInstalled;
  o["mode"] = s.mode;
  o["vaultSize"] = s.vaultSize;
  o["maskedTotal"] = s.maskedTotal;
  o["blockedTotal"] = s.blockedTotal;
  o["askedTotal"] = s.askedTotal;
  o["autoAllowedTotal"] = s.autoAllowedTotal;
  o["extensionConnected"] = s.extensionConnected;
  o["policyPath"] = s.policyPath;
  o["auditPath"] = s.auditPath;
  o["hooksMismatch"] = s.hooksMismatch;
  o["gatewayMismatch"] = s.gatewayMismatch;
  return o;
}

// The port is compared before the token, so at most one mismatch is reported. With a named URL on
// port 8081, our port 8080 and the gateway running, the result is "Claude Code sends to port 8081,
// but the gateway listens on port 8080"; the same port with a different token gives the token
// message.
std::string gateway_mismatch(std::string_view named, std::uint16_t port, std::string_view token,
                             bool running) {
  const std::optional<std::string_view> named_port = mirq::gateway_url::gateway_port_text(named);
  const std::optional<std::string_view> named_token = mirq::gateway_url::gateway_token(named);
  // A URL from which no port text or token can be taken is not treated as a gateway URL, so it
  // reports no mismatch.
  if (!named_port || !named_token) return {};
  const std::string ours = std::to_string(port);
  const std::string where = running ? "the gateway listens on port " : "the gateway is set to port ";
  // The port is compared as a number, while the message quotes the named port text as written.
  if (mirq::gateway_url::gateway_port(named) != port) {
    return "Claude Code sends to port " + std::string(*named_port) + ", but " + where + ours;
  }
  if (*named_token != token) {
    return "Claude Code sends to port " + ours + " with another gateway's token";
  }
  return {};
}

// ---- the status

ProtectionStatus compute_status(const AppHandle& app) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  ProtectionStatus s;

  std::uint16_t port = 0;
  std::string token;
  {
    // The slot is held only inside this block; its presence alone marks the gateway as running,
    // and its port and token are the ones it actually listens with.
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    if (slot.slot) {
      port = slot.slot->port;
      token = slot.slot->token;
      s.gatewayRunning = true;
    }
  }
  // With no running gateway the saved configuration supplies the port and token, read after the
  // slot lock is released.
  if (!s.gatewayRunning) {
    stores::gateway_config::GatewayConfig c = stores::gateway_config::current();
    port = c.port;
    token = std::move(c.token);
  }
  s.gatewayUrl = stores::gateway_config::format_url(port, token);
  s.gatewayPort = port;

  // Against the gateway's own URL: settings that still name the port it had before it moved do
  // not count as configured.
  const stores::agent_settings::AgentFlags flags =
      stores::agent_settings::agent_settings_flags(s.gatewayUrl);
  s.hooksInstalled = flags.hooks_installed;
  s.denyRulesInstalled = flags.deny_rules_installed;
  if (!flags.hooks_elsewhere.empty()) {
    s.hooksMismatch =
        "Claude Code runs " + stores::agent_settings::path_text(flags.hooks_elsewhere) + ", not " +
        stores::agent_settings::path_text(stores::folders::hook_exe_path().value_or(""));
  }
  // Settings that name another port or token send Claude Code's traffic past this gateway.
  s.gatewayMismatch = gateway_mismatch(flags.named_gateway_url, port, token, s.gatewayRunning);
  // Settings that name a gateway URL still count as not configured while any mismatch text exists.
  s.gatewayConfigured = flags.gateway_configured && s.gatewayMismatch.empty();

  if (engine) {
    const engine::PolicyPtr policy = engine->policy();
    // The mode keeps its default unless an engine has a policy in monitor mode.
    if (policy && policy->mode == mirq::PolicyMode::monitor) s.mode = "monitor";
  }

  {
    // The four totals are read under one lock of today's counters, so they come from the same
    // moment.
    stores::auditlog::CountersLock today =
        stores::auditlog::lock_counters(audit_block_of(engine.get()));
    s.maskedTotal = today.counters.counts.masked;
    s.blockedTotal = today.counters.counts.blocked;
    s.askedTotal = today.counters.counts.asked;
    s.autoAllowedTotal = today.counters.counts.autoAllowed;
  }

  s.hookReady = stores::agent_settings::hook_ready();

  if (engine && engine->vault) {
    std::lock_guard<std::mutex> guard(engine->vault->mutex);
    s.vaultSize = engine->vault->vault.entries.size();
  }

  // False without an engine; otherwise true only while the last-seen second is recent enough.
  s.extensionConnected =
      engine && extension_connected(engine->extension_seen.load(), stores::activity::now_secs());

  s.policyPath = stores::agent_settings::path_text(stores::folders::policy_path().value_or(""));
  s.auditPath = stores::agent_settings::path_text(stores::folders::audit_path().value_or(""));
  return s;
}

void emit_protection_changed(const AppHandle& app) {
  // Runs on "mirq-status" too, where an escaping exception would end the process.
  try {
    // Exceptions from computing, serialising or emitting are swallowed, so the status is simply
    // not sent this time.
    app.emit("protection-changed", boost::json::value(serialize_status(compute_status(app))));
  } catch (const std::exception&) {
  }
}

std::shared_ptr<StatusRefresher> make_status_refresher(AppHandle app) {
  return std::make_shared<StatusRefresher>(
      kRefreshInterval, [app = std::move(app)] { emit_protection_changed(app); });
}

std::function<void()> refresh_notifier(const std::shared_ptr<StatusRefresher>& refresher) {
  // Holds only a weak reference: once the refresher is gone the notifier does nothing instead of
  // keeping it alive.
  return [weak = std::weak_ptr<StatusRefresher>(refresher)] {
    if (const std::shared_ptr<StatusRefresher> r = weak.lock()) r->request();
  };
}

// ---- the throttle

StatusRefresher::StatusRefresher(std::chrono::milliseconds min_interval,
                                 std::function<void()> callback)
    : min_interval_(min_interval), callback_(std::move(callback)) {}

StatusRefresher::~StatusRefresher() { stop(); }

void StatusRefresher::request() {
  // Every request sets dirty_ first; only the caller that turns running_ from false to true starts
  // a worker, and the others return, leaving their work to the thread that will see dirty_.
  if (stopping_.load()) return;
  dirty_.store(true);
  if (running_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(thread_mutex_);
    // stop() may have joined the last thread since the check above: start none after it.
    if (stopping_.load()) {
      running_.store(false);
      return;
    }
    // A previous thread gave `running_` up and can no longer take it back: it is ending.
    if (thread_.joinable()) thread_.join();
    // If no thread can be created, the callback runs right here on the caller's thread,
    // unthrottled, provided the work is still pending.
    try {
      thread_ = std::thread([this] { run(); });
      return;
    } catch (const std::system_error&) {
      running_.store(false);
    }
  }
  if (dirty_.exchange(false)) callback_();
}

void StatusRefresher::wait_idle() {
  // Returns once any worker has ended; a worker ends only after a pass finds nothing dirty or a
  // stop is requested.
  std::lock_guard<std::mutex> guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void StatusRefresher::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // stopping_ is set under mutex_ so run() cannot test it, miss it and then sleep through the
    // notify.
    stopping_.store(true);
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> guard(thread_mutex_);
  // When stop() runs on the worker itself the join is skipped, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StatusRefresher::run() {
  mirq::platform::set_current_thread_name("mirq-status");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The first pass runs at once; later passes wait until min_interval_ after the previous
      // callback ended. With 500 ms and a callback ending at t, a request at t+100 ms fires at
      // t+500 ms, and any requests in between merge into that one call.
      if (last_run_) {
        wake_.wait_until(lock, *last_run_ + min_interval_, [this] { return stopping_.load(); });
      }
      if (stopping_.load()) {
        running_.store(false);
        return;
      }
    }
    if (!dirty_.exchange(false)) {
      running_.store(false);
      // A request that came after the exchange above saw `running_` still set and left the work
      // to this thread: take it back, unless a new requester already started a thread.
      bool expected = false;
      if (dirty_.load() && running_.compare_exchange_strong(expected, true)) continue;
      return;
    }
    // The callback runs without mutex_, so stop() can still take it and wake the thread meanwhile.
    callback_();
    std::lock_guard<std::mutex> guard(mutex_);
    // Stamped after the callback returns, so the interval counts from the end of the last run.
    last_run_ = std::chrono::steady_clock::now();
  }
}

// ---- the watch

namespace {
// Shared by note_extension_message and the watch's exchange hook, so only whichever one sees a
// change of state first acts on it.
std::atomic<bool> extension_connected_flag{false};
}  // namespace

bool exchange_extension_connected(bool connected) {
  return extension_connected_flag.exchange(connected);
}

void note_extension_message(const AppHandle& app) {
  // Only the message that flips the flag from false to true asks for a refresh; later ones return
  // here.
  if (exchange_extension_connected(true)) return;
  if (const std::shared_ptr<engine::Engine> engine = app.engine()) engine->request_status_refresh();
}

bool extension_connected(std::uint64_t seen, std::uint64_t now) {
  if (seen == 0) return false;
  // A seen of 0 means never seen. With seen 100 and now 130 the age is 30; a now earlier than seen
  // counts as age 0, that is, fresh.
  const std::uint64_t age = now > seen ? now - seen : 0;
  return age < kExtensionFreshSecs;
}

std::unique_ptr<StatusWatch> start_status_watch(const AppHandle& app, std::function<void()> refresh,
                                                std::chrono::milliseconds period) {
  WatchHooks hooks;
  hooks.day_changed = [app] {
    const std::shared_ptr<engine::Engine> engine = app.engine();
    return stores::auditlog::lock_counters(audit_block_of(engine.get())).day_changed;
  };
  hooks.extension_connected = [app] {
    const std::shared_ptr<engine::Engine> engine = app.engine();
    return engine &&
           extension_connected(engine->extension_seen.load(), stores::activity::now_secs());
  };
  hooks.refresh = std::move(refresh);
  hooks.exchange_connected = exchange_extension_connected;
  return StatusWatch::start(std::move(hooks), period);
}

StatusWatch::StatusWatch(WatchHooks hooks, std::chrono::milliseconds period)
    : hooks_(std::move(hooks)), period_(period) {}

std::unique_ptr<StatusWatch> StatusWatch::start(WatchHooks hooks,
                                                std::chrono::milliseconds period) {
  // The thread gets a raw pointer; the destructor's stop() joins it before the object is freed, so
  // the pointer outlives every use.
  std::unique_ptr<StatusWatch> watch(new StatusWatch(std::move(hooks), period));
  try {
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watch;
}

StatusWatch::~StatusWatch() { stop(); }

void StatusWatch::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StatusWatch::run() {
  mirq::platform::set_current_thread_name("mirq-status-watch");
  bool connected = false;
  // The mutex is held only while waiting and released while the hooks run, so stop() can set
  // stopping_ during a pass.
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Returns true only when stopping_ is set; a plain timeout starts the next pass.
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    lock.unlock();
    const bool day_changed = hooks_.day_changed && hooks_.day_changed();
    const bool now_connected = hooks_.extension_connected && hooks_.extension_connected();
    // Without an exchange hook a local flag holds the previous state, starting from disconnected.
    const bool was_connected = hooks_.exchange_connected ? hooks_.exchange_connected(now_connected)
                                                         : std::exchange(connected, now_connected);
    if ((day_changed || now_connected != was_connected) && hooks_.refresh) hooks_.refresh();
    lock.lock();
  }
}

// ---- the settings watch

SettingsReading read_settings() {
  SettingsReading r;
  // Without the gateway's own URL no URL of ours counts as moved: configured means it is there.
  const stores::agent_settings::AgentFlags flags = stores::agent_settings::agent_settings_flags({});
  r.hooks = flags.hooks_installed;
  r.gateway_url = flags.gateway_configured || flags.gateway_moved;
  if (const std::optional<std::string> path = stores::folders::install_state_path()) {
    const std::optional<stores::install_state::InstallState> state =
        stores::install_state::read_install_state(*path);
    r.install_state = state.has_value();
    r.gateway_installed = state && state->gateway;
    // Device, inode and modification time together change when install-state.json is rewritten or
    // replaced.
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      r.install_stamp = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
  }
  return r;
}

std::vector<std::string> lost_protection(const SettingsReading& before, const SettingsReading& now,
                                         std::string_view settings_path) {
  std::vector<std::string> out;
  // Any change of the install stamp between the two readings, or no readable install state now,
  // yields no notices.
  if (before.install_stamp != now.install_stamp || !now.install_state) return out;
  const std::string path(settings_path);
  if (before.hooks && !now.hooks) {
    out.push_back("Mirq's hooks were removed from " + path +
                  ": Claude Code's tool calls are no longer checked");
  }
  // The gateway notice also needs the install state to say the gateway is installed.
  if (before.gateway_url && !now.gateway_url && now.gateway_installed) {
    out.push_back("Mirq's gateway URL was removed from " + path +
                  ": Claude Code's model traffic no longer goes through Mirq");
  }
  return out;
}

std::unique_ptr<folder_watch::FolderWatch> start_settings_watch(
    const AppHandle& app, std::function<void()> refresh,
    std::chrono::milliseconds own_write_grace) {
  const std::optional<std::string> path = stores::folders::claude_settings_path();
  if (!path) return nullptr;
  // The settings path is split at its last "/"; a path without one gives no watch.
  const std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) return nullptr;
  // A file directly under the root keeps "/" as its folder rather than an empty string.
  std::vector<folder_watch::Watched> watched{{slash == 0 ? "/" : path->substr(0, slash),
                                              {path->substr(slash + 1)}}};
  // settings.local.json in the same folder is watched too, added only once even when it is the
  // settings file itself.
  if (watched[0].names[0] != "settings.local.json") {
    watched[0].names.push_back("settings.local.json");
  }
  // The installer's writes end with install-state.json: what is read after it is the baseline.
  if (const std::optional<std::string> state = stores::folders::install_state_path()) {
    const std::size_t at = state->rfind('/');
    // The install-state folder is added only when its path has a "/" past the first character.
    if (at != std::string::npos && at != 0) {
      watched.push_back({state->substr(0, at), {state->substr(at + 1)}});
    }
  }
  // The baseline is shared through a pointer, so each event compares against the reading the
  // previous event left.
  auto last = std::make_shared<SettingsReading>(read_settings());
  return folder_watch::FolderWatch::start(
      "mirq-settings-watch", std::move(watched),
      [app, refresh = std::move(refresh), last, own_write_grace,
       shown = stores::agent_settings::path_text(*path)] {
        SettingsReading now = read_settings();
        // The status refresh runs on every event, before any waiting for the grace period.
        if (refresh) refresh();
        std::vector<std::string> lost = lost_protection(*last, now, shown);
        // The installer writes the settings first and install-state.json after them (each
        // flushed to the disk): its own removal shows in the install state a moment later.
        const auto until = std::chrono::steady_clock::now() + own_write_grace;
        // Rechecks every 100 ms until own_write_grace runs out; a new install stamp clears the
        // notices and becomes the reading kept. A 2 s grace allows about 20 rereads at most.
        while (!lost.empty() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          SettingsReading later = read_settings();
          if (later.install_stamp != now.install_stamp) {
            lost.clear();
            now = later;
          }
        }
        for (std::string& notice : lost) {
          record::record_notice(app, "Protection", std::move(notice));
        }
        *last = now;
        return folder_watch::Outcome::quiet;
      });
}

}  // namespace mirq::engine::status
