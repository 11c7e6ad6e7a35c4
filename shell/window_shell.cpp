/*
 * Gives the page commands the windowed shell's side: a compile-time table of window-command
 * bodies, plus island placement, clipboard copy and approval judgement. Each command name has one
 * window_body specialization. ShellBodies exposes these to commands::WINDOW_ROWS, and
 * run_window_command looks the called name up in those rows. The remaining methods forward to the
 * island, windows, clipboard and approval_guard helpers. All but the clipboard paths assert the
 * main thread first.
 */
#include "shell/window_shell.hpp"

#include <boost/json/object.hpp>

#include "desktop/commands/commands_window.hpp"
#include "desktop/stores/applog.hpp"
#include "shell/clipboard.hpp"
#include "shell/island_commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/openers.hpp"
#include "shell/windows.hpp"

namespace mirq::shell {

namespace {

using commands::CommandName;
using commands::CommandResult;
using commands::WindowCall;

// The body of the window command `Name`, whose row (commands_window.hpp) gives its mode, state and
// arguments: one definition each below, and a row without one does not link.
template <CommandName Name>
CommandResult window_body(WindowShellImpl& shell, const WindowCall& call);

// The variable template lets the row table take each command's function pointer by name at compile
// time, so a name with no specialization fails at link.
struct ShellBodies {
  using Body = CommandResult (*)(WindowShellImpl& shell, const WindowCall& call);
  template <CommandName Name>
  static constexpr Body body = window_body<Name>;
};

// The clipboard rows: the action on the blocking pool, its count as {"count": n}.
CommandResult clipboard_action(const WindowCall& call,
                               clipboard::ActionResult (*action)(const engine::AppHandle&)) {
  // Filled by the action only if run_blocking gets to run it.
  clipboard::ActionResult result;
  const std::string stopped =
      commands::run_blocking(call.ctx(), [&] { result = action(call.ctx().app); });
  // A non-empty string from run_blocking means the work did not finish, and that text becomes the
  // failure; it is checked before result is read.
  if (!stopped.empty()) return CommandResult::failure(stopped);
  // An empty count marks a failed action, whose own error is returned. A count of 3 answers
  // {"count": 3}.
  if (!result.count) return CommandResult::failure(std::move(result.error));
  return CommandResult::success(boost::json::object{{"count", *result.count}});
}

// The island's rows answer null.
template <>
CommandResult window_body<"set_collapsed">(WindowShellImpl& shell, const WindowCall& call) {
  island::set_collapsed(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"set_island_rect">(WindowShellImpl& shell, const WindowCall& call) {
  island::set_island_rect(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"focus_window">(WindowShellImpl& shell, const WindowCall& call) {
  island::focus_window(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"reposition">(WindowShellImpl& shell, const WindowCall& call) {
  island::reposition(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"island_drag">(WindowShellImpl& shell, const WindowCall& call) {
  island::island_drag(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"reset_island_position">(WindowShellImpl& shell, const WindowCall& call) {
  island::reset_island_position(shell.island(), call);
  return CommandResult::success();
}
template <>
CommandResult window_body<"open_settings_window">(WindowShellImpl& shell, const WindowCall&) {
  // Asserted here because this body opens the settings window directly.
  main_thread::assert_main_thread();
  shell.open_settings_window();
  return CommandResult::success();
}

template <>
CommandResult window_body<"open_url">(WindowShellImpl&, const WindowCall& call) {
  return openers::open_url(call);
}
template <>
CommandResult window_body<"open_in_vscode">(WindowShellImpl&, const WindowCall& call) {
  return openers::open_in_vscode(call);
}
template <>
CommandResult window_body<"open_file">(WindowShellImpl&, const WindowCall& call) {
  return openers::open_file(call);
}
template <>
CommandResult window_body<"focus_terminal">(WindowShellImpl&, const WindowCall& call) {
  return openers::focus_terminal(call);
}
template <>
CommandResult window_body<"audit_open_folder">(WindowShellImpl&, const WindowCall& call) {
  return openers::audit_open_folder(call);
}
template <>
CommandResult window_body<"reveal_path">(WindowShellImpl&, const WindowCall& call) {
  return openers::reveal_path(call);
}

// Mask and unmask differ only in the action pointer given to clipboard_action.
template <>
CommandResult window_body<"clipboard_mask">(WindowShellImpl&, const WindowCall& call) {
  return clipboard_action(call, clipboard::mask_clipboard);
}
template <>
CommandResult window_body<"clipboard_unmask">(WindowShellImpl&, const WindowCall& call) {
  return clipboard_action(call, clipboard::unmask_clipboard);
}

}  // namespace

// island_ is declared before guard_, so it is already set when guard_ is built from it; the
// moved-from parameter is never used.
WindowShellImpl::WindowShellImpl(std::shared_ptr<island::Island> island, GtkWindow* settings,
                                 bool judge_input)
    : island_(std::move(island)), settings_(settings), guard_(island_, judge_input) {}

void WindowShellImpl::card_shown(std::string_view request_id) {
  main_thread::assert_main_thread();
  guard_.card_shown(std::string(request_id));
}

void WindowShellImpl::card_done(std::string_view request_id) {
  main_thread::assert_main_thread();
  guard_.card_done(std::string(request_id));
}

// The request id is not used; only the guarded flag reaches the guard.
std::optional<std::string> WindowShellImpl::refuse_allow(std::string_view, bool guarded) {
  main_thread::assert_main_thread();
  return guard_.refuse_allow(guarded);
}

std::optional<commands::ScreenBounds> WindowShellImpl::island_monitor(std::string_view screen) {
  main_thread::assert_main_thread();
  // No matching monitor gives nullopt, and logical_bounds gives nullopt too when the monitor's
  // scale is not positive.
  std::optional<placement::Monitor> m = windows::choose_monitor(screen);
  if (!m) return std::nullopt;
  return windows::logical_bounds(*m);
}

void WindowShellImpl::place_island(std::string_view screen, double offset) {
  main_thread::assert_main_thread();
  // The collapsed flag is read atomically from the island's shared state at the moment of placing.
  island::place(island_, screen, island_->state->collapsed.load(), offset);
}

std::optional<std::string> WindowShellImpl::copy_with_auto_clear(std::string text) {
  // No main-thread assert here: this is called off the main thread and the clipboard work posts
  // itself there.
  return clipboard::copy_with_auto_clear(std::move(text));
}

void WindowShellImpl::open_settings_window() {
  // Without a settings window nothing is shown; the miss is only logged.
  if (settings_ == nullptr) {
    stores::applog::append_app_log("settings window missing");
    return;
  }
  windows::open_settings_window(settings_, island_->window, *island_->state);
  // Runs after the settings window has been placed and shown.
  island::register_drops_now_and_later(island_);
}

commands::CommandResult WindowShellImpl::run_window_command(const commands::WindowCall& call) {
  // Rows are scanned in order and the first row whose name equals the call's command runs.
  for (const commands::WindowRow<ShellBodies>& row : commands::WINDOW_ROWS<ShellBodies>) {
    if (row.name == call.command()) return row.body(*this, call);
  }
  // A name that no row carries fails with window_missing_error's text.
  return commands::CommandResult::failure(commands::window_missing_error(call.command()));
}

}  // namespace mirq::shell
