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
#include "core/utf8.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/stores/install_state.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"

namespace mirq_lib::status {
namespace {

constexpr std::chrono::milliseconds kMinInterval{250};
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHookProgram = "mirq-hook";
// Deeper settings than this are refused: copying and writing a tree recurse.
constexpr std::size_t kMaxDepth = 512;

struct FileRead {
  std::optional<std::string> bytes;  // nothing when the file does not exist
  std::string error;                 // when it exists but cannot be read
};

// The whole file. Non-blocking open and the regular-file check keep a FIFO or a device put in the
// settings' place from stalling the caller.
FileRead read_whole(const std::string& path) {
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path);
  if (file.status == Status::missing) return {};
  if (file.status != Status::ok) return {std::nullopt, std::move(file.error)};
  return {std::move(file.data), {}};
}

bool only_blanks(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The reader's message where it has one (it never quotes the text); Boost.JSON's for what only the
// tree parse refuses (strings that are not UTF-8, nesting too deep).
std::string parse_failure(std::string_view text, const boost::system::error_code& ec) {
  mirq::json::Reader r(text);
  if (!(r.skip_value() && r.finish()) && r.error()) return r.error()->text();
  if (ec == boost::json::error::too_deep) return "recursion limit exceeded";
  if (!mirq::utf8::is_valid(text)) return "invalid unicode code point";
  return ec.message();
}

// Settings that cannot be read count as an empty object.
boost::json::object claude_settings() {
  const std::optional<std::string> path = folders::claude_settings_path();
  if (!path) return {};
  JsonObjectRead read = read_json_object_file(*path);
  return read.object ? std::move(*read.object) : boost::json::object{};
}

bool hook_exists(const std::optional<std::string>& path) {
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

// The engine's audit block, or the process-wide one where no engine is managed.
auditlog::Block& audit_block_of(const engine::Engine* e) {
  return e ? e->audit_block() : auditlog::process_block();
}

}  // namespace

// ---- serialisation

boost::json::object serialize_status(const ProtectionStatus& s) {
  boost::json::object o;
  o.reserve(16);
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
  return o;
}

boost::json::object serialize_hooks_probe(const HooksProbe& p) {
  boost::json::object o;
  o["settingsPath"] = p.settingsPath;
  o["hookPath"] = p.hookPath;
  o["installed"] = p.installed;
  o["hookReady"] = p.hookReady;
  return o;
}

std::string path_text(const std::string& path) { return mirq::utf8::lossy(path); }

// ---- Claude Code's settings

JsonObjectRead read_json_object_file(const std::string& path) {
  FileRead file = read_whole(path);
  if (!file.error.empty()) return {std::nullopt, "Can't read " + path + ": " + file.error};
  if (!file.bytes) return {boost::json::object{}, {}};
  return json_object_from_bytes(path, *file.bytes);
}

JsonObjectRead json_object_from_bytes(const std::string& path, std::string_view bytes) {
  std::string_view text = bytes;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (only_blanks(text)) return {boost::json::object{}, {}};

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::value value;
  try {
    value = boost::json::parse(text, ec, {}, options);
  } catch (const std::bad_alloc&) {
    return {std::nullopt, "Can't read " + path + ": " + mirq::platform::errno_text(ENOMEM)};
  }
  if (ec) {
    return {std::nullopt, path + " isn't valid JSON (" + parse_failure(text, ec) +
                              "). Fix or move it, then try again \u2014 Mirq won't overwrite it."};
  }
  if (!value.is_object()) {
    return {std::nullopt, path + " isn't a JSON object \u2014 Mirq won't touch it."};
  }
  return {std::move(value.as_object()), {}};
}

bool hook_entry_is_ours(const boost::json::value& group) {
  const boost::json::object* g = group.if_object();
  if (!g) return false;
  const boost::json::value* hooks = g->if_contains("hooks");
  if (!hooks || !hooks->is_array()) return false;
  for (const boost::json::value& h : hooks->get_array()) {
    const boost::json::object* entry = h.if_object();
    if (!entry) continue;
    const boost::json::value* command = entry->if_contains("command");
    if (command && command->is_string() &&
        std::string_view(command->get_string()).find(kHookProgram) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool hooks_have_ours(const boost::json::object& settings) {
  const boost::json::value* hooks = settings.if_contains("hooks");
  if (!hooks || !hooks->is_object()) return false;
  for (const auto& event : hooks->get_object()) {
    if (!event.value().is_array()) continue;
    for (const boost::json::value& group : event.value().get_array()) {
      if (hook_entry_is_ours(group)) return true;
    }
  }
  return false;
}

HooksProbe probe_hooks() {
  HooksProbe p;
  p.settingsPath = path_text(folders::claude_settings_path().value_or(""));
  p.installed = hooks_have_ours(claude_settings());
  const std::optional<std::string> hook = folders::hook_exe_path();
  if (hook) {
    p.hookPath = path_text(*hook);
  }
  p.hookReady = hook_exists(hook);
  return p;
}

AgentFlags agent_settings_flags() {
  const boost::json::object settings = claude_settings();
  std::optional<install_state::InstallState> state;
  if (const std::optional<std::string> path = folders::install_state_path()) {
    state = install_state::read_install_state(*path);
  }
  AgentFlags f;
  f.hooks_installed = hooks_have_ours(settings);
  const boost::json::value* env = settings.if_contains("env");
  const boost::json::value* url =
      env && env->is_object() ? env->get_object().if_contains("ANTHROPIC_BASE_URL") : nullptr;
  if (url && url->is_string()) {
    const std::string_view text = url->get_string();
    f.gateway_configured = (state && state->gateway && state->gateway->url == text) ||
                           mirq::gateway_url::is_gateway_url(text);
  }
  f.deny_rules_installed = state && state->denyEnabled;
  return f;
}

// ---- the status

ProtectionStatus compute_status(const AppHandle& app) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  ProtectionStatus s;

  const AgentFlags flags = agent_settings_flags();
  s.hooksInstalled = flags.hooks_installed;
  s.gatewayConfigured = flags.gateway_configured;
  s.denyRulesInstalled = flags.deny_rules_installed;

  std::uint16_t port = 0;
  std::string token;
  {
    gateway::LockedSlot slot = gateway::lock_slot();
    if (slot.slot) {
      port = slot.slot->port;
      token = slot.slot->token;
      s.gatewayRunning = true;
    }
  }
  if (!s.gatewayRunning) {
    gateway::config::GatewayConfig c = gateway::config::current();
    port = c.port;
    token = std::move(c.token);
  }
  s.gatewayUrl = gateway::format_url(port, token);
  s.gatewayPort = port;

  if (engine) {
    const engine::PolicyPtr policy = engine->policy();
    if (policy && policy->mode == mirq::PolicyMode::monitor) s.mode = "monitor";
  }

  {
    auditlog::CountersLock today = auditlog::lock_counters(audit_block_of(engine.get()));
    s.maskedTotal = today.counters.counts.masked;
    s.blockedTotal = today.counters.counts.blocked;
    s.askedTotal = today.counters.counts.asked;
    s.autoAllowedTotal = today.counters.counts.autoAllowed;
  }

  s.hookReady = hook_exists(folders::hook_exe_path());

  if (engine && engine->vault) {
    std::lock_guard<std::mutex> guard(engine->vault->mutex);
    s.vaultSize = engine->vault->vault.entries.size();
  }

  s.extensionConnected =
      engine && extension_connected(engine->extension_seen.load(), activity::now_secs());

  s.policyPath = path_text(folders::policy_path().value_or(""));
  s.auditPath = path_text(folders::audit_path().value_or(""));
  return s;
}

void emit_protection_changed(const AppHandle& app) {
  // Runs on "mirq-status" too, where an escaping exception would end the process.
  try {
    app.emit("protection-changed", boost::json::value(serialize_status(compute_status(app))));
  } catch (const std::exception&) {
  }
}

namespace {
std::atomic<StatusRefresher*> process_refresher{nullptr};
}  // namespace

void request_status_refresh(const AppHandle& app) {
  // Built once with the first caller's handle and never destroyed: its thread may outlive main.
  static StatusRefresher* const refresher = [&app] {
    auto* r = new StatusRefresher(kMinInterval, [app] { emit_protection_changed(app); });
    process_refresher.store(r);
    return r;
  }();
  refresher->request();
}

void wait_for_status_refresh() {
  if (StatusRefresher* r = process_refresher.load()) r->wait_idle();
}

// ---- the throttle

StatusRefresher::StatusRefresher(std::chrono::milliseconds min_interval,
                                 std::function<void()> callback)
    : min_interval_(min_interval), callback_(std::move(callback)) {}

StatusRefresher::~StatusRefresher() { wait_idle(); }

void StatusRefresher::request() {
  dirty_.store(true);
  if (running_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(thread_mutex_);
    // A previous thread gave `running_` up and can no longer take it back: it is ending.
    if (thread_.joinable()) thread_.join();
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
  std::lock_guard<std::mutex> guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void StatusRefresher::run() {
  mirq::platform::set_current_thread_name("mirq-status");
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> last;
    {
      std::lock_guard<std::mutex> guard(last_run_mutex_);
      last = last_run_;
    }
    if (last) std::this_thread::sleep_until(*last + min_interval_);
    if (!dirty_.exchange(false)) {
      running_.store(false);
      // A request that came after the exchange above saw `running_` still set and left the work
      // to this thread: take it back, unless a new requester already started a thread.
      bool expected = false;
      if (dirty_.load() && running_.compare_exchange_strong(expected, true)) continue;
      return;
    }
    callback_();
    std::lock_guard<std::mutex> guard(last_run_mutex_);
    last_run_ = std::chrono::steady_clock::now();
  }
}

// ---- the watch

namespace {
std::atomic<bool> extension_connected_flag{false};
}  // namespace

bool exchange_extension_connected(bool connected) {
  return extension_connected_flag.exchange(connected);
}

void note_extension_message(const AppHandle& app) {
  if (!exchange_extension_connected(true)) request_status_refresh(app);
}

bool extension_connected(std::uint64_t seen, std::uint64_t now) {
  if (seen == 0) return false;
  const std::uint64_t age = now > seen ? now - seen : 0;
  return age < kExtensionFreshSecs;
}

std::unique_ptr<StatusWatch> start_status_watch(const AppHandle& app,
                                                std::chrono::milliseconds period) {
  WatchHooks hooks;
  hooks.day_changed = [app] {
    const std::shared_ptr<engine::Engine> engine = app.engine();
    return auditlog::lock_counters(audit_block_of(engine.get())).day_changed;
  };
  hooks.extension_connected = [app] {
    const std::shared_ptr<engine::Engine> engine = app.engine();
    return engine && extension_connected(engine->extension_seen.load(), activity::now_secs());
  };
  hooks.refresh = [app] { request_status_refresh(app); };
  hooks.exchange_connected = exchange_extension_connected;
  return StatusWatch::start(std::move(hooks), period);
}

StatusWatch::StatusWatch(WatchHooks hooks, std::chrono::milliseconds period)
    : hooks_(std::move(hooks)), period_(period) {}

std::unique_ptr<StatusWatch> StatusWatch::start(WatchHooks hooks,
                                                std::chrono::milliseconds period) {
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    lock.unlock();
    const bool day_changed = hooks_.day_changed && hooks_.day_changed();
    const bool now_connected = hooks_.extension_connected && hooks_.extension_connected();
    const bool was_connected = hooks_.exchange_connected ? hooks_.exchange_connected(now_connected)
                                                         : std::exchange(connected, now_connected);
    if ((day_changed || now_connected != was_connected) && hooks_.refresh) hooks_.refresh();
    lock.lock();
  }
}

}  // namespace mirq_lib::status
