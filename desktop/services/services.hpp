// The desktop services without windows: the start-up in its fixed order (settings, policy, vault,
// self-protection lists, detector, engine; then the start line, the audit log, the status watch,
// the relay server and the local-model warm-up), the state the commands reach, and the stop that
// flushes the vault.
//
// Threads: the host's main thread starts and stops the services; they own the status watch
// ("mirq-status-watch"), the watch of Claude Code's settings files ("mirq-settings-watch"), the
// status refresher ("mirq-status"), the vault writer's thread, the run time (an io_context run
// by a few "mirq-runtime" threads: the relay server and its connections, the asynchronous
// commands, later the gateway), the blocking pool (hook jobs, the commands'
// blocking work and the commands that wait on a model) and the local-model pool (warm-ups and
// background local-model jobs, which block on the model). start() (load() then begin()) and
// stop() hold no lock;
// `commands::Shared.settings` is held only to copy or replace the settings, never while writing a
// file or emitting. stop() joins the run time and both pools and the status refresher, so never
// call it from a task, a job or an event sink.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/commands/commands.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/model/chat.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/vaultfile.hpp"

namespace mirq::engine {
class Engine;
}
namespace mirq::engine::folder_watch {
class FolderWatch;
}
namespace mirq::engine::status {
class StatusRefresher;
class StatusWatch;
}  // namespace mirq::engine::status
namespace mirq::relay {
class RelayServer;
}
namespace mirq::relay::pipe {
struct Pending;
}

namespace mirq::services {

inline constexpr std::string_view kStartLine = "--- Mirq " MIRQ_VERSION " started ---";

// What a test host may change about the start.
struct StartOptions {
  std::string anthropic_url{model::chat::kAnthropicUrl};
  std::string openai_url{model::chat::kOpenAiUrl};
};

class DesktopServices;

struct StartResult {
  std::unique_ptr<DesktopServices> services;
  std::string error;  // when services is empty
};

class DesktopServices {
 public:
  // Builds and starts everything on `app` (whose sink should be in place: the start emits). Fails
  // only when the data or the configuration folder cannot be found (no home folder). load, then
  // begin.
  static StartResult start(engine::AppHandle app, StartOptions options = {});
  // The first half of the start: settings, policy, vault, self-protection lists, detector and the
  // managed engine. Nothing runs yet and nothing is logged but what the stores log.
  static StartResult load(engine::AppHandle app, StartOptions options = {});
  // The second half, once: the start line, the audit log, the status watch, then `started` (a
  // host's own set-up, on the calling thread), the browser bridge, the relay server, the in-app
  // gateway and the local-model warm-up.
  void begin(const std::function<void()>& started = {});
  ~DesktopServices();  // stop()
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Stops the status watch and the relay server's accepting, lets the running tasks and jobs end
  // (a relay connection within its 2 s linger), joins, stops the status refresher, then flushes
  // the vault writer. Once.
  void stop();

  // Where asynchronous work runs (the in-app gateway, local-model jobs) and where blocking jobs
  // go. Valid until stop().
  boost::asio::any_io_executor runtime_executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  // Whether the relay server took its socket (false after "cannot open the relay pipe").
  bool relay_running() const { return relay_ != nullptr; }

  const engine::AppHandle& app() const { return app_; }
  commands::Shared& shared() { return *shared_; }
  model::chat::Chat& chat() { return *chat_; }
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }
  // The permission requests held for the island's answer.
  relay::pipe::Pending& pending() { return *pending_; }

  // The commands' view of these services; `quit` is what quit_app asks for.
  commands::CommandContext command_context(std::function<void()> quit);

 private:
  struct Runtime;
  explicit DesktopServices(engine::AppHandle app);
  // A save merged the file it could not read at the start and gave live keys other numbers:
  // the chat and the sessions' taint take the new ones, and the island says so.
  void vault_renumbered(const stores::vaultfile::MergeReport& report);

  engine::AppHandle app_;
  std::unique_ptr<commands::Shared> shared_;
  std::unique_ptr<model::chat::Chat> chat_;
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<relay::pipe::Pending> pending_;
  std::unique_ptr<Runtime> runtime_;
  // Emits "protection-changed" for the engine and the watch, throttled; stopped by stop().
  std::shared_ptr<engine::status::StatusRefresher> refresher_;
  std::unique_ptr<engine::status::StatusWatch> watch_;
  // Claude Code's settings: a change refreshes the status at once.
  std::unique_ptr<engine::folder_watch::FolderWatch> settings_watch_;
  std::unique_ptr<relay::RelayServer> relay_;
  // Where the vault's saver reports a renumbering: these services until stop() has written the
  // last change, then nobody (the engine and its writer may outlive them).
  std::shared_ptr<std::atomic<DesktopServices*>> renumbered_to_;
  bool begun_ = false;
  bool stopped_ = false;
};

}  // namespace mirq::services
