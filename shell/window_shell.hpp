// Threads: the commands call in on the thread they run on. The synchronous ones run on the main
// thread, and every call but copy_with_auto_clear and the clipboard rows comes from one of them:
// those work on the windows at once and assert the main thread. The clipboard's work posts itself
// to the main thread and waits for it off it.
//
// What the windowed shell lends the page commands: the island's monitor and placement, the
// clipboard copy of a vault value, the bodies of the window rows, and the judgement of an allow.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/commands.hpp"
#include "shell/approval_guard.hpp"
#include "shell/island.hpp"

namespace mirq::shell {

class WindowShellImpl : public commands::WindowShell {
 public:
  // `judge_input`: approvals count only from a person's input (false in automation mode).
  WindowShellImpl(std::shared_ptr<island::Island> island, GtkWindow* settings, bool judge_input);

  std::optional<commands::ScreenBounds> island_monitor(std::string_view screen) override;
  void place_island(std::string_view screen, double offset) override;
  std::optional<std::string> copy_with_auto_clear(std::string text) override;
  commands::CommandResult run_window_command(const commands::WindowCall& call) override;
  void card_shown(std::string_view request_id) override;
  void card_done(std::string_view request_id) override;
  std::optional<std::string> refuse_allow(std::string_view request_id, bool guarded) override;

  // Main thread: the tray's "Settings…" and the command open_settings_window.
  void open_settings_window();

  const std::shared_ptr<island::Island>& island() const { return island_; }

 private:
  std::shared_ptr<island::Island> island_;
  GtkWindow* settings_;
  approval_guard::Guard guard_;  // the main thread's
};

}  // namespace mirq::shell
