#include "desktop/services.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/detect.hpp"
#include "desktop/applog.hpp"
#include "desktop/auditlog.hpp"
#include "desktop/engine.hpp"
#include "desktop/folders.hpp"
#include "desktop/policyfile.hpp"
#include "desktop/status.hpp"
#include "desktop/vaultfile.hpp"

namespace mirq_lib::services {

void start_local_ai_task(const AppHandle& app) { (void)app; }

// The asynchronous commands' run time and its blocking pool. Small: the commands that use them
// (audit verification) are rare, and later parts bring their own loops.
struct DesktopServices::Pools {
  boost::asio::thread_pool tasks{2};
  boost::asio::thread_pool blocking{2};
};

DesktopServices::DesktopServices(AppHandle app)
    : app_(std::move(app)), pools_(std::make_unique<Pools>()) {}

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
  start_local_ai_task(s->app_);
  return {std::move(s), {}};
}

void DesktopServices::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (watch_) watch_->stop();
  // Answers of running tasks still go out; then nothing can touch the vault any more.
  pools_->tasks.join();
  pools_->blocking.join();
  if (engine_ && engine_->vault_writer) engine_->vault_writer->flush();
}

commands::CommandContext DesktopServices::command_context(std::function<void()> quit) {
  commands::CommandContext ctx;
  ctx.app = app_;
  ctx.shared = shared_.get();
  Pools* pools = pools_.get();
  ctx.spawn = [pools](commands::Task task) { boost::asio::post(pools->tasks, std::move(task)); };
  ctx.blocking = [pools](commands::Task job) {
    boost::asio::post(pools->blocking, std::move(job));
  };
  ctx.quit = std::move(quit);
  return ctx;
}

}  // namespace mirq_lib::services
