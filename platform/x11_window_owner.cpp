#include "platform/x11_window_owner.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace mirq::platform {
namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

template <typename T>
struct Reply {
  T* p = nullptr;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Bounds what a hostile client could make us read.
constexpr std::uint32_t kMaxWords = 1u << 16;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, cookie, nullptr)};
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> window_list(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
  std::vector<xcb_window_t> out;
  if (atom == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom, XCB_ATOM_WINDOW, 0, kMaxWords), nullptr)};
  if (!r || r->format != 32) return out;
  const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
  out.assign(w, w + xcb_get_property_value_length(r.p) / 4);
  return out;
}

}  // namespace

std::optional<std::uint32_t> x11_window_client_pid(std::uint64_t id, const std::string& display) {
  if (id == 0 || id > 0xffffffffu) return std::nullopt;
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return std::nullopt;
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn(xcb_connect(name, &screen_number));
  xcb_connection_t* c = conn.get();
  if (c == nullptr || xcb_connection_has_error(c) != 0) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  const xcb_window_t root = it.data->root;
  const std::uint32_t mask = setup->resource_id_mask;
  const auto base = static_cast<std::uint32_t>(id) & ~mask;

  // The client's windows: the one named, the root's children (unmanaged and leader windows) and
  // the window manager's client list (managed windows sit inside its frames).
  std::vector<xcb_window_t> candidates{static_cast<xcb_window_t>(id)};
  {
    Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)};
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.p);
      const int n = xcb_query_tree_children_length(tree.p);
      candidates.insert(candidates.end(), children, children + n);
    }
  }
  for (xcb_window_t w : window_list(c, root, intern(c, "_NET_CLIENT_LIST"))) {
    candidates.push_back(w);
  }
  const xcb_atom_t pid_atom = intern(c, "_NET_WM_PID");
  if (pid_atom == XCB_ATOM_NONE) return std::nullopt;
  for (xcb_window_t w : candidates) {
    if ((w & ~mask) != base) continue;
    Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr)};
    if (r && r->format == 32 && r->value_len >= 1) {
      return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
    }
  }
  return std::nullopt;
}

}  // namespace mirq::platform
