// Threads: the host's main thread starts and stops the services; they own the status watch
// ("mirq-status-watch"), the vault writer's thread, and two small pools: the asynchronous
// commands' tasks and their blocking jobs. start() and stop() hold no lock; `Shared.settings`
// is held only to copy or replace the settings, never while writing a file or emitting. stop()
// joins both pools, so never call it from a task or a blocking job.
//
// The desktop services without windows: the start-up in its fixed order (settings, policy, vault,
// self-protection lists, detector, engine; then the start line, the audit log, the status watch and
// the local-model warm-up), the state the commands reach, and the stop that flushes the vault.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/settings.hpp"

namespace mirq_lib::engine {
class Engine;
}
namespace mirq_lib::status {
class StatusWatch;
}

namespace mirq_lib {

// The shared state beside the engine: the current settings behind their mutex.
struct Shared {
  std::mutex settings_mutex;
  settings::Settings settings;
};

}  // namespace mirq_lib

namespace mirq_lib::services {

inline constexpr std::string_view kStartLine = "--- Mirq 0.1.1 started ---";

// Starts the local model's warm-up on the run time without waiting for it; there is no local
// model client yet, so it does nothing.
void start_local_ai_task(const AppHandle& app);

class DesktopServices;

struct StartResult {
  std::unique_ptr<DesktopServices> services;
  std::string error;  // when services is empty
};

class DesktopServices {
 public:
  // Builds and starts everything on `app` (whose sink should be in place: the start emits). Fails
  // only when the data or the configuration folder cannot be found (no home folder).
  static StartResult start(AppHandle app);
  ~DesktopServices();  // stop()
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Stops the status watch, waits for running command tasks, then flushes the vault writer. Once.
  void stop();

  const AppHandle& app() const { return app_; }
  Shared& shared() { return *shared_; }
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }

  // The commands' view of these services; `quit` is what quit_app asks for.
  commands::CommandContext command_context(std::function<void()> quit);

 private:
  struct Pools;
  explicit DesktopServices(AppHandle app);

  AppHandle app_;
  std::unique_ptr<Shared> shared_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Pools> pools_;
  std::unique_ptr<status::StatusWatch> watch_;
  bool stopped_ = false;
};

}  // namespace mirq_lib::services
