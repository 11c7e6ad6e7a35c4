#include "desktop/services/services.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/detect.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/files/sanitize.hpp"
#include "desktop/gateway/gateway.hpp"
#include "desktop/install/browser_manifests.hpp"
#include "desktop/install/installer.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/net/model_transport.hpp"
#include "desktop/relay/hookevents.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/relay/terminal.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "platform/thread.hpp"

namespace mirq::services {

namespace {

// The local-model pool as the engine and the commands reach it (warm-ups and background jobs):
// tasks go to the pool until stop() closes it, and are dropped after.
class LocalAiTasks {
 public:
  explicit LocalAiTasks(boost::asio::thread_pool& pool) : pool_(&pool) {}

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (pool_ != nullptr) boost::asio::post(*pool_, std::move(task));
  }
  void close() {
    std::lock_guard lock(mutex_);
    pool_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::thread_pool* pool_;
};

// Starts the local model's warm-up as a task of the pool without waiting for it; without a
// managed engine the task does nothing.
void start_warm_up(LocalAiTasks& tasks, const engine::AppHandle& app) {
  tasks.post([app] {
    if (std::shared_ptr<engine::Engine> engine = app.engine())
      model::localai::warm_up_model(*engine);
  });
}

// The chat's view of the inbox: made on first use, none when it cannot be.
std::optional<std::string> chat_inbox_dir() {
  std::optional<std::string> inbox = files::sanitize::inbox_dir();
  if (!inbox || files::sanitize::ensure_inbox(*inbox)) return std::nullopt;
  return inbox;
}

constexpr int kRuntimeThreads = 4;
// Hook jobs are short, but a few kinds of blocking work (a deep scan, a document) are not; enough
// threads that a burst of hook clients is never stuck behind them.
constexpr int kBlockingThreads = 64;
// The local-model warm-ups and background jobs wait on the model (the transport blocks its
// thread), so they keep to a pool of their own: a burst of them never holds a run-time thread or
// a hook job's. The gate lets two requests through at a time anyway.
constexpr int kLocalAiThreads = 4;

}  // namespace

// The run time: an io_context that a few named threads run until stop() drops its work guard;
// the blocking pool and the local-model pool (asio names none of their threads).
struct DesktopServices::Runtime {
  boost::asio::io_context io{kRuntimeThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  boost::asio::thread_pool blocking{kBlockingThreads};
  boost::asio::thread_pool local_ai{kLocalAiThreads};
  const std::shared_ptr<LocalAiTasks> local_ai_tasks = std::make_shared<LocalAiTasks>(local_ai);

  Runtime() {
    for (int i = 0; i < kRuntimeThreads; ++i) {
      threads.emplace_back([this] {
        mirq::platform::set_current_thread_name("mirq-runtime");
        io.run();
      });
    }
  }

  // The gateway's accept loop and its idle keep-alive connections never end by themselves, so
  // once the relay's connections are done the loop is stopped rather than run dry. The run time
  // and the blocking pool first: their tasks and jobs may still hand local-model jobs on, which
  // then end quickly (stop raised the engine's stopping flag).
  void join() {
    work.reset();
    io.stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    blocking.join();
    local_ai.join();
  }
};

DesktopServices::DesktopServices(engine::AppHandle app)
    : app_(std::move(app)), runtime_(std::make_unique<Runtime>()) {}

DesktopServices::~DesktopServices() { stop(); }

StartResult DesktopServices::start(engine::AppHandle app, StartOptions options) {
  StartResult r = load(std::move(app), std::move(options));
  if (r.services) r.services->begin();
  return r;
}

StartResult DesktopServices::load(engine::AppHandle app, StartOptions options) {
  // Every store lives in these two folders; without them nothing could be read or kept.
  if (!stores::folders::data_dir() || !stores::folders::config_dir()) {
    return {nullptr,
            "Mirq cannot start: no home folder was found for its data and configuration "
            "(set HOME)"};
  }
  stores::folders::tighten_own_folders();
  std::unique_ptr<DesktopServices> s(new DesktopServices(std::move(app)));

  s->shared_ = std::make_unique<commands::Shared>();
  s->pending_ = std::make_shared<relay::pipe::Pending>();
  s->shared_->settings = stores::settings::settings_load();
  s->app_.manage_terminals(std::make_shared<relay::terminal::Terminals>());
  std::shared_ptr<net::model_http::Transport> transport = net::model_transport::make_transport();
  model::chat::ChatEnv chat_env;
  chat_env.transport = transport;
  chat_env.anthropic_url = std::move(options.anthropic_url);
  chat_env.openai_url = std::move(options.openai_url);
  chat_env.files.inbox_dir = chat_inbox_dir;
  chat_env.files.read = files::sanitize::read_for_chat;
  s->chat_ = std::make_unique<model::chat::Chat>(std::move(chat_env));

  engine::policyfile::LoadedPolicy loaded = engine::policyfile::load_policy_file();
  mirq::vault::Vault vault = stores::vaultfile::vault_load(stores::vaultfile::vault_store());

  Runtime* rt = s->runtime_.get();
  s->refresher_ = engine::status::make_status_refresher(s->app_);

  engine::EngineInit init;
  init.home = stores::folders::home_dir().value_or(".");
  init.protected_paths = engine::desktop_protected_paths(init.home);
  init.protected_names = engine::desktop_protected_names();
  init.paths_ignore_case = false;
  init.detector = std::make_shared<const mirq::detect::Detector>(
      mirq::detect::build_detector(loaded.policy.privacy.detector));
  init.policy = std::move(loaded.policy);
  init.stuck_policy_file = std::move(loaded.stuck);
  init.vault = std::move(vault);
  s->renumbered_to_ = std::make_shared<std::atomic<DesktopServices*>>(s.get());
  init.saver = stores::vaultfile::desktop_saver(
      [to = s->renumbered_to_](const stores::vaultfile::MergeReport& report) {
        if (DesktopServices* services = to->load()) services->vault_renumbered(report);
      });
  init.debounce = std::chrono::milliseconds(150);
  init.local_ai = std::make_shared<engine::localai_state::LocalAiState>(
      transport, net::model_http::real_clock());
  init.refresh_status = engine::status::refresh_notifier(s->refresher_);
  init.local_ai_runner = [tasks = rt->local_ai_tasks](const engine::AppHandle& a,
                                                      engine::localai_job::LocalAiJob job) {
    tasks->post([a, job = std::move(job)] { model::localai::run_local_ai_job(a, job); });
  };
  s->engine_ = std::make_shared<engine::Engine>(std::move(init));
  s->app_.manage(s->engine_);
  return {std::move(s), {}};
}

void DesktopServices::begin(const std::function<void()>& started) {
  if (begun_ || stopped_) return;
  begun_ = true;
  stores::applog::append_app_log(kStartLine);
  stores::auditlog::ensure_open();
  if (stores::vaultfile::vault_kept_unread(stores::vaultfile::vault_store())) {
    engine::record::record_notice(app_, "Vault",
                                  std::string(stores::vaultfile::kKeptUnreadNotice));
  }
  watch_ = engine::status::start_status_watch(app_, engine::status::refresh_notifier(refresher_));
  settings_watch_ =
      engine::status::start_settings_watch(app_, engine::status::refresh_notifier(refresher_));
  if (started) started();
  // The browser bridge, as the settings read at this start have it; before the background tasks.
  bool bridge = false;
  {
    std::lock_guard lock(shared_->settings_mutex);
    bridge = shared_->settings.browserBridge;
  }
  install::browser_manifests::register_at_start(bridge);
  Runtime* rt = runtime_.get();
  boost::asio::any_io_executor runtime = rt->io.get_executor();
  // Before the in-app gateway, which starts after it.
  relay::ConnectionContext relay_ctx;
  relay_ctx.blocking = rt->blocking.get_executor();
  relay_ctx.hook_job = relay::hookevents::hook_event_task;
  relay_ctx.track_terminal = [](const engine::AppHandle& app, const std::string& session_id,
                                std::uint32_t pid) {
    relay::terminal::track_session_terminal(app, session_id, pid);
  };
  relay_ctx.pending = pending_;
  relay_ = relay::RelayServer::start(app_, runtime, std::move(relay_ctx));
  gateway::Options gateway_options;
  gateway_options.moved = [app = app_] { install::installer::follow_moved_gateway(app); };
  gateway::start_gateway(app_, runtime, runtime_->blocking.get_executor(),
                         std::move(gateway_options));
  start_warm_up(*rt->local_ai_tasks, app_);
}

void DesktopServices::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (watch_) watch_->stop();
  if (settings_watch_) settings_watch_->stop();
  if (relay_) {
    relay_->stop();
    // Connections past their request line still answer, linger and apply their effects.
    relay_->wait_idle(std::chrono::seconds(5));
  }
  // A local-model request in flight or waiting at the gate, and a chat question or model list in
  // flight, end now rather than by their deadlines (up to 120 s), so the pools join at once.
  if (engine_) engine_->local_ai->stopping->store(true);
  if (chat_) chat_->env.stopping->store(true);
  // The gateway's sockets and upstream client go with the loop, not after it at exit.
  stores::gateway_config::lock_slot().slot.reset();
  // Then nothing can touch the vault any more.
  runtime_->join();
  // A permission request still held waits on a channel of the stopped loop: its senders go
  // while the loop still stands, not after it is gone.
  if (pending_) {
    std::unordered_map<std::string, relay::pipe::ReplySender> held;
    {
      std::lock_guard lock(pending_->mutex);
      held.swap(pending_->table);
      pending_->guarded.clear();
    }
  }
  // A gateway that was still starting may have filled the slot after the reset above; its client
  // lives on the run time's loop, so it goes before the loop does.
  stores::gateway_config::lock_slot().slot.reset();
  // The last one to read the stores: what it still owes is dropped.
  if (refresher_) refresher_->stop();
  runtime_->local_ai_tasks->close();
  if (engine_ && engine_->vault_writer) engine_->vault_writer->flush();
  if (renumbered_to_) renumbered_to_->store(nullptr);
}

namespace {

// What the island says about a renumbering: how many moved and the first few of them.
std::string renumbered_notice(const stores::vaultfile::MergeReport& report) {
  constexpr std::size_t kNamed = 3;
  std::string moved;
  for (std::size_t i = 0; i < report.moved.size() && i < kNamed; ++i) {
    if (i > 0) moved += ", ";
    moved += report.moved[i].first + " is now " + report.moved[i].second;
  }
  if (report.moved.size() > kNamed) moved += ", \u2026";
  const std::size_t n = report.moved.size();
  return "The saved vault could be read only now and was merged in: " + std::to_string(n) +
         (n == 1 ? " placeholder" : " placeholders") +
         " handed out since Mirq started got new numbers (" + moved +
         "). Mirq updated its chat and sessions; the old placeholders anywhere else now restore "
         "to other values.";
}

}  // namespace

void DesktopServices::vault_renumbered(const stores::vaultfile::MergeReport& report) {
  mirq::vault::KeyRenames renames;
  for (const auto& [from, to] : report.moved) renames.emplace(from, to);
  if (chat_) chat_->rename_placeholders(renames);
  if (engine_) {
    std::lock_guard lock(engine_->sessions_mutex);
    for (auto& [id, taint] : engine_->sessions) {
      for (mirq::SessionSecret& secret : taint.secrets) {
        if (!secret.key) continue;
        if (auto moved = renames.find(*secret.key); moved != renames.end()) {
          secret.key = moved->second;
        }
      }
      for (mirq::SessionEvent& event : taint.events) {
        event.summary = mirq::vault::rename_placeholders(event.summary, renames);
      }
    }
  }
  engine::record::record_notice(app_, "Vault", renumbered_notice(report));
}

commands::CommandContext DesktopServices::command_context(std::function<void()> quit) {
  commands::CommandContext ctx;
  ctx.app = app_;
  ctx.shared = shared_.get();
  ctx.chat = chat_.get();
  ctx.pending = pending_.get();
  Runtime* rt = runtime_.get();
  ctx.spawn = [rt](commands::Task task) { boost::asio::post(rt->io, std::move(task)); };
  ctx.blocking = [rt](commands::Task job) { boost::asio::post(rt->blocking, std::move(job)); };
  ctx.quit = std::move(quit);
  ctx.warm_local_ai = [tasks = rt->local_ai_tasks, app = app_] { start_warm_up(*tasks, app); };
  return ctx;
}

boost::asio::any_io_executor DesktopServices::runtime_executor() const {
  return runtime_->io.get_executor();
}

boost::asio::any_io_executor DesktopServices::blocking_executor() const {
  return runtime_->blocking.get_executor();
}

}  // namespace mirq::services
