#include "shell/window_shell.hpp"

#include <boost/json/object.hpp>

#include "desktop/stores/applog.hpp"
#include "shell/clipboard.hpp"
#include "shell/island_commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/openers.hpp"
#include "shell/windows.hpp"

namespace mirq::shell {

namespace {

using commands::CommandResult;
using commands::WindowCall;

// The clipboard rows: the action on the blocking pool, its count as {"count": n}.
template <clipboard::ActionResult (*action)(const engine::AppHandle&)>
CommandResult clipboard_row(WindowShellImpl&, const WindowCall& call) {
  clipboard::ActionResult result;
  const std::string stopped =
      commands::run_blocking(call.ctx(), [&] { result = action(call.ctx().app); });
  if (!stopped.empty()) return CommandResult::failure(stopped);
  if (!result.count) return CommandResult::failure(std::move(result.error));
  return CommandResult::success(boost::json::object{{"count", *result.count}});
}

template <CommandResult (*body)(const WindowCall&)>
CommandResult opener_row(WindowShellImpl&, const WindowCall& call) {
  return body(call);
}

// The island's rows answer null.
template <void (*body)(const std::shared_ptr<island::Island>&, const WindowCall&)>
CommandResult island_row(WindowShellImpl& shell, const WindowCall& call) {
  body(shell.island(), call);
  return CommandResult::success();
}

CommandResult open_settings_row(WindowShellImpl& shell, const WindowCall&) {
  main_thread::assert_main_thread();
  shell.open_settings_window();
  return CommandResult::success();
}

// Every window row's body by its name; the command table has read and checked the arguments.
struct WindowRow {
  std::string_view name;
  CommandResult (*body)(WindowShellImpl& shell, const WindowCall& call);
};
constexpr WindowRow WINDOW_ROWS[] = {
    {"set_collapsed", island_row<island::set_collapsed>},
    {"set_island_rect", island_row<island::set_island_rect>},
    {"focus_window", island_row<island::focus_window>},
    {"reposition", island_row<island::reposition>},
    {"island_drag", island_row<island::island_drag>},
    {"reset_island_position", island_row<island::reset_island_position>},
    {"open_url", opener_row<openers::open_url>},
    {"open_in_vscode", opener_row<openers::open_in_vscode>},
    {"open_file", opener_row<openers::open_file>},
    {"focus_terminal", opener_row<openers::focus_terminal>},
    {"open_settings_window", open_settings_row},
    {"audit_open_folder", opener_row<openers::audit_open_folder>},
    {"reveal_path", opener_row<openers::reveal_path>},
    {"clipboard_mask", clipboard_row<clipboard::mask_clipboard>},
    {"clipboard_unmask", clipboard_row<clipboard::unmask_clipboard>},
};

}  // namespace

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

std::optional<std::string> WindowShellImpl::refuse_allow(std::string_view, bool guarded) {
  main_thread::assert_main_thread();
  return guard_.refuse_allow(guarded);
}

std::optional<commands::ScreenBounds> WindowShellImpl::island_monitor(std::string_view screen) {
  main_thread::assert_main_thread();
  std::optional<placement::Monitor> m = windows::choose_monitor(screen);
  if (!m) return std::nullopt;
  return windows::logical_bounds(*m);
}

void WindowShellImpl::place_island(std::string_view screen, double offset) {
  main_thread::assert_main_thread();
  island::place(island_, screen, island_->state->collapsed.load(), offset);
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

commands::CommandResult WindowShellImpl::run_window_command(const commands::WindowCall& call) {
  for (const WindowRow& row : WINDOW_ROWS) {
    if (row.name == call.command()) return row.body(*this, call);
  }
  return commands::CommandResult::failure(commands::window_missing_error(call.command()));
}

}  // namespace mirq::shell
