#include "shell/windows.hpp"

#include <gdk/gdkx.h>

#include <utility>

#include "shell/app_context.hpp"

namespace mirq::shell::windows {

namespace {

using placement::Monitor;
using placement::Rect;

Rect physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(r.width, 0) * scale),
          static_cast<std::uint32_t>(std::max(r.height, 0) * scale)};
}

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  const int scale = std::max(gdk_monitor_get_scale_factor(m), 1);
  return {physical(geometry, scale), physical(work, scale), static_cast<double>(scale)};
}

int window_scale(GtkWindow* w) { return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1); }

std::optional<placement::Point> cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // One scale for the whole X screen.
  GdkMonitor* first = gdk_display_get_monitor(display, 0);
  const int scale = first ? std::max(gdk_monitor_get_scale_factor(first), 1) : 1;
  return placement::Point{x * scale, y * scale};
}

// Set on a window once it has been shown.
constexpr char kShown[] = "mirq-shown";

// The outer rectangle (frame included) in physical pixels. Shown: where the window manager has
// the frame. Hidden after being shown: the window manager left the window where its frame was,
// and the frame's size is known. Never shown: the place and size GTK will ask for.
std::optional<Rect> outer_rect(GtkWindow* w) {
  const int scale = window_scale(w);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
    width = frame.width;
    height = frame.height;
  } else if (gdk != nullptr && g_object_get_data(G_OBJECT(w), kShown) != nullptr) {
    gdk_window_get_origin(gdk, &x, &y);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return physical(GdkRectangle{x, y, width, height}, scale);
}

// The expanded island's height in GDK pixels on `m`.
int expanded_height(const Monitor& m) {
  return static_cast<int>(placement::physical_dimension(placement::kExpandedHeight, m.scale)) /
         std::max(static_cast<int>(m.scale), 1);
}

// Moves and sizes a shown window (GDK pixels). A window manager keeps part of a window that a
// client moves on the screen (xfwm4: its bottom 29 pixels below the top edge) but takes a
// change of size alone as asked: so the window is moved while it is at least `tall` pixels
// high, and shrinks to its size afterwards. Size, place, size again, as before it was shown.
void configure_shown(GdkWindow* gdk, int x, int y, int width, int height, int tall) {
  int at_x = 0;
  int at_y = 0;
  gdk_window_get_root_origin(gdk, &at_x, &at_y);
  if (at_x != x || at_y != y) {
    gdk_window_resize(gdk, width, std::max({height, gdk_window_get_height(gdk), tall}));
    gdk_window_move(gdk, x, y);
  }
  gdk_window_resize(gdk, width, height);
}

gboolean hide_on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  return TRUE;
}

gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return FALSE;
}

void delete_function(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkWindow* create_island_window(WebKitWebView* view) {
  GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(app_context::kIslandTitle);
  gtk_window_set_title(w, title.c_str());
  // The window manager reads these once, when the window is mapped: all before that.
  gtk_window_set_decorated(w, FALSE);
  // GTK only honours a resize of a resizable window; the island has no border to drag.
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_keep_above(w, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(GTK_WIDGET(w), rgba);
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
  gtk_window_set_default_size(w, app_context::kIslandStartWidth, app_context::kIslandStartHeight);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  return w;
}

GtkWindow* create_settings_window(WebKitWebView* view, std::function<void()> on_focus) {
  GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(app_context::kSettingsTitle);
  gtk_window_set_title(w, title.c_str());
  gtk_window_set_default_size(w, app_context::kSettingsWidth, app_context::kSettingsHeight);
  GdkGeometry hints{};
  hints.min_width = app_context::kSettingsMinWidth;
  hints.min_height = app_context::kSettingsMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Where a new window would open: the middle of the primary monitor's work area.
  MonitorList list = list_monitors();
  if (!list.monitors.empty()) {
    const Monitor& m = list.monitors[list.primary.value_or(0)];
    const int scale = static_cast<int>(m.scale);
    const int wx = m.work_area.x / scale;
    const int wy = m.work_area.y / scale;
    const int ww = static_cast<int>(m.work_area.width) / scale;
    const int wh = static_cast<int>(m.work_area.height) / scale;
    gtk_window_move(w, wx + std::max(0, (ww - app_context::kSettingsWidth) / 2),
                    wy + std::max(0, (wh - app_context::kSettingsHeight) / 2));
  }
  // The page's own background, so the window is dark before the page paints and while it
  // follows a resize.
  const GdkRGBA page{11 / 255.0, 12 / 255.0, 14 / 255.0, 1};
  webkit_web_view_set_background_color(view, &page);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(w, "delete-event", G_CALLBACK(hide_on_delete), nullptr);
  g_signal_connect_data(w, "focus-in-event", G_CALLBACK(focus_in),
                        new std::function<void()>(std::move(on_focus)), delete_function,
                        GConnectFlags{});
  gtk_widget_realize(GTK_WIDGET(w));
  return w;
}

MonitorList list_monitors() {
  MonitorList out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == nullptr) continue;
    if (m == primary) out.primary = out.monitors.size();
    out.monitors.push_back(monitor_of(m));
  }
  if (!out.primary) {
    for (std::size_t i = 0; i < out.monitors.size(); ++i) {
      const Rect& b = out.monitors[i].bounds;
      if (b.x <= 0 && 0 < b.x + std::int64_t{b.width} && b.y <= 0 &&
          0 < b.y + std::int64_t{b.height}) {
        out.primary = i;
        break;
      }
    }
  }
  return out;
}

std::optional<Monitor> choose_monitor(std::string_view screen) {
  MonitorList list = list_monitors();
  std::optional<placement::Point> cursor;
  if (screen == "cursor") cursor = cursor_position();
  return placement::choose_monitor(list.monitors, list.primary, screen, cursor);
}

std::optional<commands::ScreenBounds> logical_bounds(const Monitor& m) {
  if (!(m.scale > 0)) return std::nullopt;
  return commands::ScreenBounds{m.bounds.x / m.scale, m.bounds.y / m.scale,
                                m.bounds.width / m.scale, m.bounds.height / m.scale, m.scale};
}

void place_island(GtkWindow* island, std::string_view screen, bool collapsed, double offset) {
  if (island == nullptr) return;
  std::optional<Monitor> m = choose_monitor(screen);
  if (!m) return;
  const Rect r = placement::island_geometry(m->bounds.x, m->bounds.y, m->bounds.width, m->scale,
                                            collapsed, offset);
  const int scale = static_cast<int>(m->scale);
  const int width = std::max(static_cast<int>(r.width) / scale, 1);
  const int height = std::max(static_cast<int>(r.height) / scale, 1);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(island));
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(island))) {
    configure_shown(gdk, r.x / scale, r.y / scale, width, height, expanded_height(*m));
    // GTK keeps asking for the size the window now has; its position is left to GDK's requests.
    gtk_window_resize(island, width, height);
  } else {
    // Size, place, size again: a window manager may adjust the first size to the old place.
    gtk_window_resize(island, width, height);
    gtk_window_move(island, r.x / scale, r.y / scale);
    gtk_window_resize(island, width, height);
  }
  gtk_window_set_keep_above(island, TRUE);
}

std::optional<Monitor> window_monitor(GtkWindow* w) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  GdkMonitor* m = gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (m == nullptr) return std::nullopt;
  return monitor_of(m);
}

void move_island(GtkWindow* island, const Monitor& monitor, bool collapsed, double offset) {
  const Rect r = placement::island_geometry(monitor.bounds.x, monitor.bounds.y,
                                            monitor.bounds.width, monitor.scale, collapsed, offset);
  const int scale = static_cast<int>(monitor.scale);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(island));
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(island))) {
    configure_shown(gdk, r.x / scale, r.y / scale, gdk_window_get_width(gdk),
                    gdk_window_get_height(gdk), expanded_height(monitor));
  } else {
    gtk_window_move(island, r.x / scale, r.y / scale);
  }
}

void open_settings_window(GtkWindow* settings, GtkWindow* island, IslandState& state) {
  gtk_window_deiconify(settings);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* island_gdk = island ? gtk_widget_get_window(GTK_WIDGET(island)) : nullptr;
  GdkMonitor* gdk_monitor =
      island_gdk && display ? gdk_display_get_monitor_at_window(display, island_gdk) : nullptr;
  std::optional<Rect> island_outer = island ? outer_rect(island) : std::nullopt;
  std::optional<Rect> outer = outer_rect(settings);
  if (gdk_monitor != nullptr && island_outer && outer) {
    const double s = window_scale(island);
    const placement::Edges anchor = placement::settings_anchor(
        *island_outer, interactive_rect(state), state.collapsed.load(), s);
    int inner_width = 0;
    int inner_height = 0;
    gtk_window_get_size(settings, &inner_width, &inner_height);
    const int scale = window_scale(settings);
    placement::SettingsWindow current{*outer, static_cast<std::uint32_t>(inner_width * scale),
                                      static_cast<std::uint32_t>(inner_height * scale)};
    if (std::optional<placement::SettingsMove> move =
            placement::place_settings_window(current, anchor, monitor_of(gdk_monitor), s)) {
      const int height = std::max(1, static_cast<int>(move->inner_height.value_or(0)) / scale);
      if (move->inner_height) gtk_window_resize(settings, inner_width, height);
      const int x = move->position.x / scale;
      const int y = move->position.y / scale;
      gtk_window_move(settings, x, y);
      // GTK asks for a place only where its own last request was elsewhere, though the user may
      // have moved the window since: the hidden window gets its place, and its new height with
      // it, on the X server too (moved while still too tall, the window manager would lift it).
      GdkWindow* hidden = gtk_widget_get_mapped(GTK_WIDGET(settings))
                              ? nullptr
                              : gtk_widget_get_window(GTK_WIDGET(settings));
      if (hidden != nullptr && move->inner_height) {
        gdk_window_move_resize(hidden, x, y, inner_width, height);
      } else if (hidden != nullptr) {
        gdk_window_move(hidden, x, y);
      }
    }
  }
  gtk_widget_show(GTK_WIDGET(settings));
  g_object_set_data(G_OBJECT(settings), kShown, GINT_TO_POINTER(1));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(settings));
  const guint32 now =
      gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(settings, now);
}

}  // namespace mirq::shell::windows
