// What the X11 sources of the platform layer share: an owned xcb connection, replies freed on
// scope exit, and atom lookup.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::platform::x11 {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T>
struct Reply {
  T* p = nullptr;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Window lists are small; this bounds what a hostile client could make us read.
inline constexpr std::uint32_t kMaxWords = 1u << 16;

inline xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, cookie, nullptr)};
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The display named (else $DISPLAY) and its default screen's root window.
struct Display {
  Connection conn;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_connection_t* c() const { return conn.get(); }
};

inline std::optional<Display> open_display(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return std::nullopt;
  int screen_number = 0;
  Display d{Connection(xcb_connect(name, &screen_number))};
  if (d.c() == nullptr || xcb_connection_has_error(d.c()) != 0) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d.c()));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  d.root = it.data->root;
  return d;
}

}  // namespace mirq::platform::x11
