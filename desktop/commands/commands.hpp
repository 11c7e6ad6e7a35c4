// Threads: the host's main thread calls invoke_handler and runs the synchronous commands on it;
// an asynchronous command runs in a task the context's `spawn` starts, and its blocking work on
// the context's blocking pool. The dispatcher holds no lock; bodies take the engine's, the
// settings' and the audit block's locks one at a time and release each before emitting an event
// or writing a file. Never call invoke_handler from inside a command body.
//
// The page commands: one constant table of name, mode, arguments, state and body, the argument
// rules every command shares, and the bodies of this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/policy.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/stores/settings.hpp"

namespace mirq::commands {

// The shared state beside the engine: the current settings behind their mutex.
struct Shared {
  std::mutex settings_mutex;
  stores::settings::Settings settings;
};

}  // namespace mirq::commands
namespace mirq::engine {
class Engine;
}
namespace mirq::stores::auditlog {
struct Block;
}
namespace mirq::model::chat {
class Chat;
}
namespace mirq::relay::pipe {
struct Pending;
}
namespace mirq::relay::terminal {
struct Terminals;
}

namespace mirq::commands {

struct Invocation;

// A command's answer: a JSON value, or an error text that rejects the call.
struct CommandResult {
  bool ok = true;
  boost::json::value value;  // null for a body without a result
  std::string error;

  static CommandResult success(boost::json::value v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

using Reply = std::function<void(CommandResult)>;

// What the host hands over for one call. `args` is empty when the payload was raw bytes, from
// which no argument can be read.
struct CommandCall {
  std::string name;
  std::optional<boost::json::object> args = boost::json::object{};
  Reply reply;
};

using Task = std::function<void()>;

struct CommandContext;

// One call of a window row (commands_window.hpp) as the shell sees it: its name and context, the
// state its row takes and its arguments, read and checked by the command table's rules.
class WindowCall {
 public:
  explicit WindowCall(const Invocation& inv) : inv_(inv) {}
  std::string_view command() const;
  const CommandContext& ctx() const;
  // The settings; only for a row that takes them.
  Shared& shared() const;
  // The terminal table; null unless the row takes it.
  const std::shared_ptr<relay::terminal::Terminals>& terminals() const;
  // The arguments by the names their row gives them, each of the kind the row gives it; an
  // optional text that did not come is null. A name the row lacks ends the process.
  const std::string& text(std::string_view name) const;
  const std::string* optional_text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  double number(std::string_view name) const;

 private:
  const Invocation& inv_;
};

// The bounds of a monitor in logical pixels (physical ÷ scale) and its scale factor.
struct ScreenBounds {
  double x = 0;
  double y = 0;
  double width = 1920;
  double height = 1080;
  double scale = 1;
};

// What the windowed shell lends the commands: the island's monitor and placement, the clipboard
// copy of a vault value, the bodies of the rows that act on windows, and its judgement of an
// approval (who pressed, what covers the card). Called on the thread the
// command runs on: the host's main thread for the synchronous rows, which make every call but
// copy_with_auto_clear and the clipboard rows' run_window_command.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // The monitor the `screen` setting chooses; none when no monitor is found.
  virtual std::optional<ScreenBounds> island_monitor(std::string_view screen) = 0;
  // Places the island again on the monitor `screen` chooses, with the offset given, keeping its
  // collapsed state.
  virtual void place_island(std::string_view screen, double offset) = 0;
  // Copies `text` to the clipboard, offered as a password-manager secret, and clears it 30 s later
  // when it still holds that text; the error text when the copy failed.
  virtual std::optional<std::string> copy_with_auto_clear(std::string text) = 0;
  // The body of a window row (`call.command()` names it), its arguments already read.
  virtual CommandResult run_window_command(const WindowCall& call) = 0;
  // The island shows the card of `request_id` (it acknowledged it).
  virtual void card_shown(std::string_view request_id) { (void)request_id; }
  // The card of `request_id` was answered or withdrawn.
  virtual void card_done(std::string_view request_id) { (void)request_id; }
  // Why an allow of `request_id` arriving now must not count, as its log line, or none.
  // `guarded`: the card takes no Allow while another window covers it.
  virtual std::optional<std::string> refuse_allow(std::string_view request_id, bool guarded) {
    (void)request_id;
    (void)guarded;
    return std::nullopt;
  }
};

// Where the commands find the application: its events and managed engine through `app`. A null
// pointer is a state the host lacks; a command that names it fails with the dispatcher's error.
struct CommandContext {
  engine::AppHandle app;
  Shared* shared = nullptr;
  model::chat::Chat* chat = nullptr;
  relay::pipe::Pending* pending = nullptr;   // the held permission requests
  stores::auditlog::Block* audit = nullptr;  // the process-wide block when null
  // Starts a detached task of the asynchronous run time; without one the task runs at once.
  std::function<void(Task)> spawn;
  // Runs a job on the blocking pool; without one the job runs on the caller's thread.
  std::function<void(Task)> blocking;
  // Asks the host to end its event loop with exit code 0; without one the process exits.
  std::function<void()> quit;
  // Warms the local model again (after a policy change) on the services' own pool; without one
  // nothing is warmed.
  std::function<void()> warm_local_ai;
  // The windowed shell; null in a host without windows, where the window rows answer
  // window_missing_error.
  std::shared_ptr<WindowShell> shell;
};

// Runs the named command and hands its answer to `call.reply` (from the task for an asynchronous
// command). False when no command has that name: the call is left unanswered for the host to
// reject with not_found_error, and nothing else happens.
bool invoke_handler(const CommandContext& ctx, CommandCall call);

// Runs `job` on the context's blocking pool and waits for it; the reason when it did not end
// normally.
std::string run_blocking(const CommandContext& ctx, const std::function<void()>& job);

// The dispatcher's own error texts.
std::string not_found_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);
// What a window row answers in a host without windows.
std::string window_missing_error(std::string_view command);

// The names of the table, in its order.
std::span<const std::string_view> command_names();

// One audit receipt for an action started from the pages; never fails the caller.
void record_ui_audit(engine::Engine& engine, std::string_view event, std::string_view tool,
                     std::string_view summary, mirq::StringList keys,
                     stores::auditlog::Block* audit = nullptr);

}  // namespace mirq::commands
