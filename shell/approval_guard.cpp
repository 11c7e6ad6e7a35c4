#include "shell/approval_guard.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "desktop/stores/applog.hpp"
#include "shell/island_state.hpp"

// Xlib's macros (None, Status, True) after every other header.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace mirq::shell::approval_guard {

namespace {

namespace json = boost::json;

// Whether the XInput device `id` is one of the server's XTEST devices, the ones synthetic input
// goes through; a device whose properties cannot be read counts as one.
bool xtest_device(GdkDisplay* display, int id) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Atom property = XInternAtom(x, "XTEST Device", True);
  if (property == None) return false;  // the server has no XTEST device at all
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const Status status = XIGetProperty(x, id, property, 0, 1, False, AnyPropertyType, &type, &format,
                                      &count, &after, &data);
  const int error = gdk_x11_display_error_trap_pop(display);
  const bool set = type != None && format == 8 && count >= 1 && data != nullptr && data[0] != 0;
  if (data != nullptr) XFree(data);
  if (status != Success || error != 0) return true;
  return set;
}

// A press that a person made: not sent by another client, and from a physical (slave) XInput 2
// device that is not an XTEST one. GDK without XInput 2 names only the master devices, which
// tell nothing, so nothing it reports counts.
bool genuine(GdkEvent* event) {
  if (event->any.send_event) return false;
  GdkDevice* source = gdk_event_get_source_device(event);
  if (source == nullptr || gdk_device_get_device_type(source) != GDK_DEVICE_TYPE_SLAVE) {
    return false;
  }
  if (!GDK_IS_X11_DEVICE_XI2(source)) return false;
  return !xtest_device(gdk_device_get_display(source), gdk_x11_device_get_id(source));
}

struct Box {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
  bool overlaps(const Box& o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
};

struct Tree {
  Window parent = 0;
  std::vector<Window> children;  // bottom to top
};

// Where `w` stands in the window tree; none when it cannot be read.
std::optional<Tree> tree_of(Display* x, Window w) {
  Window root = 0;
  Tree tree;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(x, w, &root, &tree.parent, &children, &n) == 0) return std::nullopt;
  tree.children.assign(children, children + n);
  if (children != nullptr) XFree(children);
  return tree;
}

// Where `w` draws on the screen (root-window pixels, border included), when it is viewable and
// draws at all (not input-only); none for a window gone meanwhile.
std::optional<Box> drawn_box(Display* x, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(x, w, &a) == 0) return std::nullopt;
  if (a.map_state != IsViewable || a.c_class != InputOutput) return std::nullopt;
  int rx = 0;
  int ry = 0;
  Window child = 0;
  if (XTranslateCoordinates(x, w, a.root, 0, 0, &rx, &ry, &child) == 0) return std::nullopt;
  const long border = a.border_width;
  return Box{rx - border, ry - border, rx + a.width + border, ry + a.height + border};
}

// Whether a window below `w` that GDK did not make draws over `card`: another client can make
// its windows children of the island's own. GDK's windows are looked through, not at.
bool foreign_child_over(GdkDisplay* display, Display* x, Window w, const Box& card, int depth) {
  if (depth > 32) return true;  // no window tree of GDK's is this deep
  const std::optional<Tree> tree = tree_of(x, w);
  if (!tree) return true;
  for (Window c : tree->children) {
    if (gdk_x11_window_lookup_for_display(display, c) == nullptr) {
      if (const std::optional<Box> box = drawn_box(x, c); box && box->overlaps(card)) return true;
      continue;  // what lies inside a foreign window draws within it
    }
    if (foreign_child_over(display, x, c, card, depth + 1)) return true;
  }
  return false;
}

// Whether a window lies over `card` (root-window pixels): a viewable window that draws and lies
// above the island at any level of the tree (a sibling above it under the window manager's
// frame, or above the frame among the root's children), or a foreign child inside the island.
// True when the tree cannot be read.
bool window_above(GdkDisplay* display, Display* x, Window island, const Box& card) {
  if (foreign_child_over(display, x, island, card, 0)) return true;
  const Window root = DefaultRootWindow(x);
  for (Window at = island; at != root;) {
    const std::optional<Tree> here = tree_of(x, at);
    if (!here || here->parent == 0) return true;
    const std::optional<Tree> up = tree_of(x, here->parent);
    if (!up) return true;
    auto it = std::find(up->children.begin(), up->children.end(), at);
    if (it == up->children.end()) return true;
    // Bottom to top: what comes after the island's branch is above it.
    for (++it; it != up->children.end(); ++it) {
      if (const std::optional<Box> box = drawn_box(x, *it); box && box->overlaps(card)) {
        return true;
      }
    }
    at = here->parent;
  }
  return false;
}

}  // namespace

Guard::Guard(std::shared_ptr<island::Island> island, bool judge_input)
    : island_(std::move(island)), judge_input_(judge_input) {
  if (island_->window == nullptr) return;
  // Before the web view's own handlers (they run last): every press on the island is seen,
  // none is taken from the page.
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(island_->window));
  for (GtkWidget* w : {GTK_WIDGET(island_->window), view}) {
    if (w == nullptr) continue;
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(w, "key-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(w, "touch-event", G_CALLBACK(on_press), this);
  }
}

Guard::~Guard() {
  if (timer_ != 0) g_source_remove(timer_);
}

gboolean Guard::on_press(GtkWidget*, GdkEvent* event, gpointer self) {
  if (event->type == GDK_TOUCH_UPDATE || event->type == GDK_TOUCH_END ||
      event->type == GDK_TOUCH_CANCEL) {
    return FALSE;
  }
  static_cast<Guard*>(self)->last_press_genuine_ = genuine(event);
  return FALSE;
}

void Guard::card_shown(const std::string& id) {
  shown_[id] = std::chrono::steady_clock::now();
  if (island_->window != nullptr) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(island_->window))) {
      gdk_window_raise(gdk);
    }
  }
  covered_sent_.reset();
  check_cover();
  if (timer_ == 0) {
    timer_ = g_timeout_add(static_cast<guint>(kCoverCheck.count()), on_tick, this);
  }
}

void Guard::card_done(const std::string& id) { shown_.erase(id); }

gboolean Guard::on_tick(gpointer self) {
  auto* guard = static_cast<Guard*>(self);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(guard->shown_,
                [&](const auto& entry) { return now - entry.second > kShownAtMost; });
  if (guard->shown_.empty()) {
    guard->timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  guard->check_cover();
  return G_SOURCE_CONTINUE;
}

void Guard::check_cover() {
  const bool now = covered();
  if (covered_sent_ == now) return;
  covered_sent_ = now;
  island_->app.emit("card-covered", json::object{{"covered", now}});
}

bool Guard::covered() {
  if (island_->window == nullptr) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(island_->window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  const placement::CardRect card = interactive_rect(*island_->state);
  if (card.width <= 0 || card.height <= 0) return false;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  // GDK's pixels are X's ÷ the window's integer scale.
  const double scale = std::max(gdk_window_get_scale_factor(gdk), 1);
  const Box box{static_cast<long>((origin_x + card.x) * scale),
                static_cast<long>((origin_y + card.y) * scale),
                static_cast<long>((origin_x + card.x + card.width) * scale),
                static_cast<long>((origin_y + card.y + card.height) * scale)};
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);
  const bool above = window_above(display, GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), box);
  gdk_x11_display_error_trap_pop_ignored(display);
  return above;
}

std::optional<std::string> Guard::refuse_allow(bool guarded) {
  if (judge_input_ && !last_press_genuine_) return std::string(kSyntheticIgnored);
  if (guarded && covered()) return std::string(kCoveredRefused);
  return std::nullopt;
}

}  // namespace mirq::shell::approval_guard
