// Threads: the GTK main thread only.
//
// The two windows, "island" and "settings", each holding one web view: how they are made, the
// monitors as the placement arithmetic sees them (physical pixels: GDK pixels times the integer
// scale), the island's placement and the settings window's opening below the island's card.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "shell/island_state.hpp"
#include "shell/placement.hpp"

namespace mirq::shell::windows {

// The island: unmapped, undecorated, always on top, never taking the focus, out of the taskbar
// and pager, a utility window with an alpha channel whose view draws no background of its own.
GtkWindow* create_island_window(WebKitWebView* view);

// The settings window, hidden: closing it hides it, gaining the focus calls `on_focus`.
GtkWindow* create_settings_window(WebKitWebView* view, std::function<void()> on_focus);

// Every monitor, in GDK's order, and the index of the primary one: GDK's, else the one holding
// the point (0, 0), else none.
struct MonitorList {
  std::vector<placement::Monitor> monitors;
  std::optional<std::size_t> primary;
};
MonitorList list_monitors();

// The monitor the `screen` setting chooses ("cursor" or anything else for the primary one).
std::optional<placement::Monitor> choose_monitor(std::string_view screen);

// The same monitor in logical pixels, as the pages get it.
std::optional<commands::ScreenBounds> logical_bounds(const placement::Monitor& monitor);

// Sizes, moves and raises the island on the chosen monitor; without a monitor it stays put.
void place_island(GtkWindow* island, std::string_view screen, bool collapsed, double offset);

// The monitor the window is on now; none when the window is not realized or GDK knows none.
std::optional<placement::Monitor> window_monitor(GtkWindow* w);

// Moves the island (its position only) to where the offset puts it on `monitor`.
void move_island(GtkWindow* island, const placement::Monitor& monitor, bool collapsed,
                 double offset);

// Unminimises the settings window, moves it below the island's card when it would cover it
// (shortened to the work area), shows it and gives it the focus.
void open_settings_window(GtkWindow* settings, GtkWindow* island, IslandState& state);

}  // namespace mirq::shell::windows
