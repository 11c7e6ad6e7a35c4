#include "shell/island_commands.hpp"

#include <gdk/gdkx.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/stores/applog.hpp"
#include "desktop/stores/settings.hpp"
#include "shell/windows.hpp"

namespace mirq::shell::island {

namespace {

using commands::WindowCall;

struct ScreenAndOffset {
  std::string screen;
  double offset = 0;
};

ScreenAndOffset screen_and_offset(commands::Shared& shared) {
  std::lock_guard lock(shared.settings_mutex);
  return {shared.settings.screen, shared.settings.islandOffset};
}

// Sets the offset in memory and gives a copy of the settings with it.
stores::settings::Settings store_offset(commands::Shared& shared, double offset) {
  std::lock_guard lock(shared.settings_mutex);
  shared.settings.islandOffset = offset;
  return shared.settings;
}

// Writes the settings with the island's new offset, logs "could not save the island's place: {}"
// when that fails, and emits "settings-changed" with them either way.
void save_offset(const engine::AppHandle& app, const stores::settings::Settings& settings) {
  if (std::optional<std::string> error = stores::settings::settings_write(settings)) {
    stores::applog::append_app_log("could not save the island's place: " + *error);
  }
  app.emit("settings-changed", stores::settings::settings_to_value(settings));
}

// The monitor a drag measures against: the one the island is on, else the one `screen` chooses.
std::optional<placement::Monitor> drag_monitor(const Island& island, std::string_view screen) {
  if (island.window != nullptr) {
    if (std::optional<placement::Monitor> m = windows::window_monitor(island.window)) return m;
  }
  return windows::choose_monitor(screen);
}

}  // namespace

// The island page folds to the strip and unfolds again; the thread polls only while it is open.
void set_collapsed(const std::shared_ptr<Island>& island, const WindowCall& call) {
  const bool collapsed = call.boolean("collapsed");
  const ScreenAndOffset now = screen_and_offset(call.shared());
  island->state->collapsed.store(collapsed);
  place(island, now.screen, collapsed, now.offset);
  set_polling(*island->state, !collapsed);
  register_drops_now_and_later(island);
}

void set_island_rect(const std::shared_ptr<Island>& island, const WindowCall& call) {
  set_interactive_rect(*island->state,
                       placement::clamp_card({call.number("x"), call.number("y"),
                                              call.number("width"), call.number("height")}));
}

// The island takes the keyboard only while its chat prompt is in use.
void focus_window(const std::shared_ptr<Island>& island, const WindowCall& call) {
  GtkWindow* w = island->window;
  if (w == nullptr) return;
  const bool focused = call.boolean("focused");
  gtk_window_set_accept_focus(w, focused ? TRUE : FALSE);
  if (!focused) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const guint32 now =
      gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w, now);
}

void reposition(const std::shared_ptr<Island>& island, const WindowCall& call) {
  const ScreenAndOffset now = screen_and_offset(call.shared());
  place(island, now.screen, island->state->collapsed.load(), now.offset);
}

// "start" notes where the drag began; "move" follows the pointer in memory; "end" saves.
void island_drag(const std::shared_ptr<Island>& island, const WindowCall& call) {
  const std::string& phase = call.text("phase");
  const ScreenAndOffset now = screen_and_offset(call.shared());
  IslandState& state = *island->state;
  if (phase == "start") {
    std::lock_guard lock(state.drag_mutex);
    state.drag_start_offset = now.offset;
    return;
  }
  double start = now.offset;
  {
    std::lock_guard lock(state.drag_mutex);
    if (state.drag_start_offset) {
      start = *state.drag_start_offset;
    } else {
      state.drag_start_offset = start;  // a drag without "start" begins here
    }
  }
  const std::optional<placement::Monitor> monitor = drag_monitor(*island, now.screen);
  const double offset =
      island_loop::drag_offset(start, call.number("dx"), island_loop::drag_width(monitor));
  if (island->window != nullptr && monitor) {
    windows::move_island(island->window, *monitor, state.collapsed.load(), offset);
  }
  stores::settings::Settings copy = store_offset(call.shared(), offset);
  if (phase != "end") return;
  {
    std::lock_guard lock(state.drag_mutex);
    state.drag_start_offset.reset();
  }
  save_offset(call.ctx().app, copy);
}

void reset_island_position(const std::shared_ptr<Island>& island, const WindowCall& call) {
  const ScreenAndOffset now = screen_and_offset(call.shared());
  place(island, now.screen, island->state->collapsed.load(), 0);
  save_offset(call.ctx().app, store_offset(call.shared(), 0));
}

}  // namespace mirq::shell::island
