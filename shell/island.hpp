// The island window's live side: its placement with the click-through refresh that follows, the
// click-through update and the "cursor" event, the screen check, the re-registration of the
// file-drop targets, and the island thread that drives them.
//
// Threads: the island thread ("mirq-island") reads the pointer on its own X connection, holds
// IslandState's polling lock only to read the switch (or to wait on it) and posts everything
// else to the main thread. Every other function here runs on the main thread: they touch GTK,
// hold IslandState's rectangle lock only to copy it and the settings lock only to copy `screen`.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/commands/commands.hpp"
#include "desktop/engine/app.hpp"
#include "platform/x11_pointer.hpp"
#include "shell/island_loop.hpp"
#include "shell/island_state.hpp"

namespace mirq::shell::island {

struct Island {
  GtkWindow* window = nullptr;  // null: every window operation does nothing
  std::shared_ptr<IslandState> state = std::make_shared<IslandState>();
  engine::AppHandle app;
  commands::Shared* shared = nullptr;  // null: the screen is "primary" and no refresh follows
  // Re-registers the file-drop targets; empty while there is nothing to register.
  std::function<void()> register_drop_targets;

  // The main thread's own: the pointer reader of the click-through update and the screen
  // check's last monitor.
  std::unique_ptr<platform::X11Pointer> pointer;
  island_loop::ScreenWatch screen_watch;
  // The card's input shape last applied while letting clicks through.
  std::optional<placement::Rect> applied_shape;
};

// Sizes, moves and raises the island on the monitor `screen` chooses, then posts a forced
// click-through update (when the settings are known).
void place(const std::shared_ptr<Island>& island, std::string_view screen, bool collapsed,
           double offset);

// The cursor in the island's logical pixels.
struct Position {
  double x = 0;
  double y = 0;
};

// Applies the click-through state to the island window when it changed or `force` is set (and
// the card's input shape when the card changed while letting clicks through); the cursor's
// position, or none without a window, a cursor or the window's geometry.
std::optional<Position> click_through(Island& island, bool force);

// The click-through update, then "cursor" {x, y} to the pages when the cursor is known.
void emit_cursor(Island& island);

// Emits "screen-changed" (and logs the change) when the chosen monitor is not the one of the
// check before; the first check only records it.
void screen_check(Island& island);

// Re-registers the file-drop targets now and once more 600 ms later.
void register_drops_now_and_later(const std::shared_ptr<Island>& island);

// Starts the island thread, named "mirq-island"; it runs until the process ends.
void start_thread(const std::shared_ptr<Island>& island);

}  // namespace mirq::shell::island
