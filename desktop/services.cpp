#include "desktop/services.hpp"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/detect.hpp"
#include "desktop/applog.hpp"
#include "desktop/auditlog.hpp"
#include "desktop/effects.hpp"
#include "desktop/engine.hpp"
#include "desktop/folders.hpp"
#include "desktop/gateway.hpp"
#include "desktop/hookevents.hpp"
#include "desktop/policyfile.hpp"
#include "desktop/relay.hpp"
#include "desktop/status.hpp"
#include "desktop/terminal.hpp"
#include "desktop/vaultfile.hpp"
#include "platform/thread.hpp"

namespace mirq_lib::services {

void start_local_ai_task(const AppHandle& app) { (void)app; }

namespace {

// Where a local-model job will run once the local model is wired in; until then it is dropped.
void run_local_ai_job(const AppHandle& app, const localai::LocalAiJob& job) {
  (void)app;
  (void)job;
}

constexpr int kRuntimeThreads = 4;
// Hook jobs are short, but a few kinds of blocking work (a deep scan, a document) are not; enough
// threads that a burst of hook clients is never stuck behind them.
constexpr int kBlockingThreads = 64;

}  // namespace

// The run time: an io_context that a few named threads run until stop() drops its work guard;
// and the blocking pool (asio names none of its threads).
struct DesktopServices::Runtime {
  boost::asio::io_context io{kRuntimeThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  boost::asio::thread_pool blocking{kBlockingThreads};

  Runtime() {
    for (int i = 0; i < kRuntimeThreads; ++i) {
      threads.emplace_back([this] {
        mirq::platform::set_current_thread_name("mirq-runtime");
        io.run();
      });
    }
  }

  // The gateway's accept loop and its idle keep-alive connections never end by themselves, so
  // once the relay's connections are done the loop is stopped rather than run dry.
  void join() {
    work.reset();
    io.stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    blocking.join();
  }
};

DesktopServices::DesktopServices(AppHandle app)
    : app_(std::move(app)), runtime_(std::make_unique<Runtime>()) {}

DesktopServices::~DesktopServices() { stop(); }

StartResult DesktopServices::start(AppHandle app) {
  // Every store lives in these two folders; without them nothing could be read or kept.
  if (!folders::data_dir() || !folders::config_dir()) {
    return {nullptr,
            "Mirq cannot start: no home folder was found for its data and configuration "
            "(set HOME)"};
  }
  std::unique_ptr<DesktopServices> s(new DesktopServices(std::move(app)));

  s->shared_ = std::make_unique<Shared>();
  s->shared_->settings = settings::settings_load();
  s->app_.manage_terminals(std::make_shared<terminal::Terminals>());
  relay::set_terminal_tracker(
      [](const AppHandle& app, const std::string& session_id, std::uint32_t pid) {
        terminal::track_session_terminal(app, session_id, pid);
      });

  policyfile::LoadedPolicy loaded = policyfile::load_policy_file();
  mirq::vault::Vault vault = vaultfile::vault_load(vaultfile::vault_store());

  engine::EngineInit init;
  init.home = folders::home_dir().value_or(".");
  init.protected_paths = engine::desktop_protected_paths(init.home);
  init.protected_names = engine::desktop_protected_names();
  init.paths_ignore_case = false;
  init.detector = std::make_shared<const mirq::detect::Detector>(
      mirq::detect::build_detector(loaded.policy.privacy.detector));
  init.policy = std::move(loaded.policy);
  init.stuck_policy_file = std::move(loaded.stuck);
  init.vault = std::move(vault);
  init.saver = vaultfile::desktop_saver();
  init.debounce = std::chrono::milliseconds(150);
  s->engine_ = std::make_shared<engine::Engine>(std::move(init));
  s->app_.manage(s->engine_);

  applog::append_app_log(kStartLine);
  auditlog::ensure_open();
  s->watch_ = status::start_status_watch(s->app_);
  boost::asio::any_io_executor runtime = s->runtime_->io.get_executor();
  effects::set_local_ai_runner([runtime](const AppHandle& app, localai::LocalAiJob job) {
    boost::asio::post(runtime, [app, job = std::move(job)] { run_local_ai_job(app, job); });
  });
  // Before the in-app gateway, which starts after it.
  relay::ConnectionContext relay_ctx;
  relay_ctx.blocking = s->runtime_->blocking.get_executor();
  relay_ctx.hook_job = hooks::hook_event_task;
  s->relay_ = relay::RelayServer::start(s->app_, runtime, std::move(relay_ctx));
  gateway::start_gateway(s->app_, runtime, s->runtime_->blocking.get_executor());
  start_local_ai_task(s->app_);
  return {std::move(s), {}};
}

void DesktopServices::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (watch_) watch_->stop();
  if (relay_) {
    relay_->stop();
    // Connections past their request line still answer, linger and apply their effects.
    relay_->wait_idle(std::chrono::seconds(5));
  }
  // The gateway's sockets and upstream client go with the loop, not after it at exit.
  gateway::lock_slot().slot.reset();
  // Then nothing can touch the vault any more.
  runtime_->join();
  effects::set_local_ai_runner({});
  relay::set_terminal_tracker({});
  if (engine_ && engine_->vault_writer) engine_->vault_writer->flush();
}

commands::CommandContext DesktopServices::command_context(std::function<void()> quit) {
  commands::CommandContext ctx;
  ctx.app = app_;
  ctx.shared = shared_.get();
  Runtime* rt = runtime_.get();
  ctx.spawn = [rt](commands::Task task) { boost::asio::post(rt->io, std::move(task)); };
  ctx.blocking = [rt](commands::Task job) { boost::asio::post(rt->blocking, std::move(job)); };
  ctx.quit = std::move(quit);
  return ctx;
}

boost::asio::any_io_executor DesktopServices::runtime_executor() const {
  return runtime_->io.get_executor();
}

boost::asio::any_io_executor DesktopServices::blocking_executor() const {
  return runtime_->blocking.get_executor();
}

}  // namespace mirq_lib::services
