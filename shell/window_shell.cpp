#include "shell/window_shell.hpp"

#include <boost/json/object.hpp>

#include "desktop/commands/commands_internal.hpp"
#include "desktop/stores/applog.hpp"
#include "shell/clipboard.hpp"
#include "shell/island_commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/openers.hpp"
#include "shell/windows.hpp"

namespace mirq::shell {

namespace {

// The clipboard rows: the action on the blocking pool, its count as {"count": n}.
commands::CommandResult clipboard_command(
    const commands::Invocation& inv, clipboard::ActionResult (*action)(const engine::AppHandle&)) {
  clipboard::ActionResult result;
  const std::string stopped =
      commands::run_blocking(inv.ctx, [&] { result = action(inv.ctx.app); });
  if (!stopped.empty()) return commands::CommandResult::failure(stopped);
  if (!result.count) return commands::CommandResult::failure(std::move(result.error));
  return commands::CommandResult::success(boost::json::object{{"count", *result.count}});
}

}  // namespace

WindowShellImpl::WindowShellImpl(std::shared_ptr<island::Island> island, GtkWindow* settings,
                                 bool judge_input)
    : island_(std::move(island)), settings_(settings), guard_(island_, judge_input) {}

void WindowShellImpl::card_shown(std::string_view request_id) {
  auto shown = [this, id = std::string(request_id)] { guard_.card_shown(id); };
  main_thread::run_or_post(std::move(shown));
}

void WindowShellImpl::card_done(std::string_view request_id) {
  auto done = [this, id = std::string(request_id)] { guard_.card_done(id); };
  main_thread::run_or_post(std::move(done));
}

std::optional<std::string> WindowShellImpl::refuse_allow(std::string_view, bool guarded) {
  std::optional<std::optional<std::string>> r = main_thread::call<std::optional<std::string>>(
      [this, guarded] { return guard_.refuse_allow(guarded); });
  // No answer from the window thread: nothing says a person allowed it.
  if (!r) return std::string(approval_guard::kSyntheticIgnored);
  return *r;
}

std::optional<commands::ScreenBounds> WindowShellImpl::island_monitor(std::string_view screen) {
  std::optional<std::optional<commands::ScreenBounds>> r =
      main_thread::call<std::optional<commands::ScreenBounds>>(
          [screen = std::string(screen)]() -> std::optional<commands::ScreenBounds> {
            std::optional<placement::Monitor> m = windows::choose_monitor(screen);
            if (!m) return std::nullopt;
            return windows::logical_bounds(*m);
          });
  return r ? *r : std::nullopt;
}

void WindowShellImpl::place_island(std::string_view screen, double offset) {
  auto place = [this, screen = std::string(screen), offset] {
    island::place(island_, screen, island_->state->collapsed.load(), offset);
  };
  main_thread::run_or_post(std::move(place));
}

std::optional<std::string> WindowShellImpl::copy_with_auto_clear(std::string text) {
  return clipboard::copy_with_auto_clear(std::move(text));
}

void WindowShellImpl::open_settings_window() {
  if (settings_ == nullptr) {
    stores::applog::append_app_log("settings window missing");
    return;
  }
  windows::open_settings_window(settings_, island_->window, *island_->state);
  island::register_drops_now_and_later(island_);
}

commands::CommandResult WindowShellImpl::run_window_command(const commands::Invocation& inv) {
  if (inv.command == "clipboard_mask") return clipboard_command(inv, clipboard::mask_clipboard);
  if (inv.command == "clipboard_unmask") {
    return clipboard_command(inv, clipboard::unmask_clipboard);
  }
  if (inv.command == "open_settings_window") {
    main_thread::run_or_post([this] { open_settings_window(); });
    return commands::CommandResult::success();
  }
  if (std::optional<commands::CommandResult> opened = openers::run(inv)) return *opened;
  if (auto answer = island::run_island_command(island_, inv)) return std::move(*answer);
  return commands::CommandResult::failure(commands::window_missing_error(inv.command));
}

}  // namespace mirq::shell
