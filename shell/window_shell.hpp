// Threads: the commands call in on the thread they run on (the main thread for the synchronous
// ones, a run-time task or a blocking job for the others); window work always happens on the
// main thread, posted there and, where an answer is needed, waited for off it.
//
// What the windowed shell lends the page commands: the island's monitor and placement, the
// clipboard copy of a vault value, and the bodies of the window rows.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/commands.hpp"
#include "shell/island.hpp"

namespace mirq::shell {

class WindowShellImpl : public commands::WindowShell {
 public:
  WindowShellImpl(std::shared_ptr<island::Island> island, GtkWindow* settings);

  std::optional<commands::ScreenBounds> island_monitor(std::string_view screen) override;
  void place_island(std::string_view screen, double offset) override;
  std::optional<std::string> copy_with_auto_clear(std::string text) override;
  commands::CommandResult run_window_command(const commands::Invocation& inv) override;

  // Main thread: the tray's "Settings…" and the command open_settings_window.
  void open_settings_window();

 private:
  std::shared_ptr<island::Island> island_;
  GtkWindow* settings_;
};

}  // namespace mirq::shell
