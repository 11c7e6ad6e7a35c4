#include "shell/island.hpp"

#include <cairo.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>

#include "desktop/stores/applog.hpp"
#include "platform/thread.hpp"
#include "shell/main_thread.hpp"
#include "shell/windows.hpp"

namespace mirq::shell::island {

namespace {

namespace json = boost::json;

// The island thread's side of the loop: the polling switch, a pointer reader of its own and
// the main thread for everything that touches a window.
class ThreadHost final : public island_loop::LoopHost {
 public:
  explicit ThreadHost(std::shared_ptr<Island> island) : island_(std::move(island)) {}

  void wait_for_polling() override {
    IslandState& s = *island_->state;
    std::unique_lock lock(s.polling_mutex);
    // Once the main loop has ended nothing is posted any more: the thread sleeps for good.
    s.wake.wait(lock, [&] { return s.polling && !main_thread::has_loop_ended(); });
  }

  bool polling() override {
    if (main_thread::has_loop_ended()) return false;
    std::lock_guard lock(island_->state->polling_mutex);
    return island_->state->polling;
  }

  void sleep_tick() override { std::this_thread::sleep_for(island_loop::kTick); }

  std::optional<platform::PointerReading> pointer() override { return pointer_.read(); }

  bool take_cursor_refresh() override { return island_->state->cursor_refresh.exchange(false); }

  void post_screen_check() override {
    main_thread::post([island = island_] { screen_check(*island); });
  }

  void post_drop_registration() override {
    main_thread::post([island = island_] {
      if (island->register_drop_targets) island->register_drop_targets();
    });
  }

  void post_emit_cursor() override {
    main_thread::post([island = island_] { emit_cursor(*island); });
  }

 private:
  std::shared_ptr<Island> island_;
  platform::X11Pointer pointer_;
};

// A click-through island takes input on its card (with the margin) only; otherwise the whole
// window takes it back.
void set_input_shape(GdkWindow* gdk, const std::optional<placement::Rect>& shape) {
  cairo_region_t* region = cairo_region_create();
  if (shape) {
    const cairo_rectangle_int_t r{shape->x, shape->y, static_cast<int>(shape->width),
                                  static_cast<int>(shape->height)};
    cairo_region_union_rectangle(region, &r);
  }
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

void set_whole_input(GdkWindow* gdk) { gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0); }

gboolean register_later(gpointer data) {
  const Island& island = **static_cast<std::shared_ptr<Island>*>(data);
  if (island.register_drop_targets) island.register_drop_targets();
  return G_SOURCE_REMOVE;
}

void release_island(gpointer data) { delete static_cast<std::shared_ptr<Island>*>(data); }

constexpr guint kDropRegistrationDelayMs = 600;

}  // namespace

void place(const std::shared_ptr<Island>& island, std::string_view screen, bool collapsed,
           double offset) {
  if (island->window == nullptr) return;
  windows::place_island(island->window, screen, collapsed, offset);
  // After the command that placed it has returned: the window has its new size by then.
  if (island->shared != nullptr) main_thread::post([island] { click_through(*island, true); });
}

std::optional<Position> click_through(Island& island, bool force) {
  if (island.window == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(island.window));
  if (gdk == nullptr) return std::nullopt;
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(island.window)), 1);
  const int inner_width = gdk_window_get_width(gdk);
  const int inner_height = gdk_window_get_height(gdk);
  if (inner_width <= 0 || inner_height <= 0) return std::nullopt;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);

  if (!island.pointer) island.pointer = std::make_unique<platform::X11Pointer>();
  const std::optional<platform::PointerReading> p = island.pointer->read();

  // X counts physical pixels; GDK's are physical ÷ the window's integer scale.
  const double t = scale;
  island_loop::ClickInput in;
  in.collapsed = island.state->collapsed.load();
  in.button_down = p && p->button_down;
  if (p) {
    in.x = (p->x - static_cast<double>(origin_x) * t) / t;
    in.y = (p->y - static_cast<double>(origin_y) * t) / t;
  }
  in.width = inner_width;  // (inner × t) ÷ t
  in.height = inner_height;
  in.card = interactive_rect(*island.state);

  const bool c = island_loop::click_through(in);
  const bool was = island.state->click_through.exchange(c);
  const std::optional<placement::Rect> shape =
      c ? island_loop::card_shape(in.card, in.width, in.height) : std::nullopt;
  // A card that moved or grew while the island lets clicks through takes its new shape.
  const bool reshaped = c && shape != island.applied_shape;
  if (was != c || force || reshaped) {
    if (in.button_down && (was != c || force)) {
      stores::applog::append_app_log(
          island_loop::drag_diag_line(c, in.x, in.y, in.width, in.height));
    }
    if (c) {
      set_input_shape(gdk, shape);
    } else {
      set_whole_input(gdk);
    }
    island.applied_shape = shape;
  }
  if (!p) return std::nullopt;
  return Position{in.x, in.y};
}

void emit_cursor(Island& island) {
  const std::optional<Position> at = click_through(island, false);
  // A tick that read the cursor before the island folded may be run after: the fold has
  // stopped the events, and the position read now may be one the folded island never had.
  if (at && !island.state->collapsed.load()) {
    island.app.emit("cursor", json::object{{"x", at->x}, {"y", at->y}});
  }
}

void screen_check(Island& island) {
  std::string screen = "primary";
  if (island.shared != nullptr) {
    std::lock_guard lock(island.shared->settings_mutex);
    screen = island.shared->settings.screen;
  }
  const std::optional<placement::Monitor> monitor = windows::choose_monitor(screen);
  if (!monitor) return;
  if (island.screen_watch.changed(*monitor)) {
    stores::applog::append_app_log("display layout changed \u2014 repositioning");
    island.app.emit("screen-changed", json::value(nullptr));
  }
}

void register_drops_now_and_later(const std::shared_ptr<Island>& island) {
  if (!island->register_drop_targets) return;
  island->register_drop_targets();
  g_timeout_add_full(G_PRIORITY_DEFAULT, kDropRegistrationDelayMs, register_later,
                     new std::shared_ptr<Island>(island), release_island);
}

void start_thread(const std::shared_ptr<Island>& island) {
  std::thread([island] {
    platform::set_current_thread_name("mirq-island");
    ThreadHost host(island);
    island_loop::IslandLoop loop;
    loop.run(host);
  }).detach();
}

}  // namespace mirq::shell::island
