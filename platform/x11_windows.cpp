#include "platform/x11_windows.hpp"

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
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T>
struct Reply {
  T* p = nullptr;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, cookie, nullptr)};
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Window lists are small; this bounds what a hostile client could make us read.
constexpr std::uint32_t kMaxWords = 1u << 16;

}  // namespace

std::unordered_set<std::uint32_t> x11_window_owner_pids(const std::string& display) {
  std::unordered_set<std::uint32_t> owners;
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return owners;
  int screen_number = 0;
  Connection conn(xcb_connect(name, &screen_number));
  xcb_connection_t* c = conn.get();
  if (c == nullptr || xcb_connection_has_error(c) != 0) return owners;

  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return owners;
  const xcb_window_t root = it.data->root;

  // Atoms that do not exist yet (only_if_exists) mean nobody set them: no window qualifies.
  const xcb_atom_t client_list = intern(c, "_NET_CLIENT_LIST");
  const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  if (client_list == XCB_ATOM_NONE || wm_pid == XCB_ATOM_NONE) return owners;

  std::vector<xcb_window_t> windows;
  {
    Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, kMaxWords), nullptr)};
    if (!r || r->format != 32) return owners;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
    const int n = xcb_get_property_value_length(r.p) / 4;
    windows.assign(ids, ids + n);
  }

  // All requests first, then the replies: one round trip for the whole list.
  struct Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t transient;
    xcb_get_property_cookie_t name;
    xcb_get_property_cookie_t legacy_name;
    xcb_get_property_cookie_t pid;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    Pending p{};
    p.attributes = xcb_get_window_attributes(c, w);
    p.transient = xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
    p.name = net_wm_name == XCB_ATOM_NONE
                 ? xcb_get_property_cookie_t{}
                 : xcb_get_property(c, 0, w, net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    p.legacy_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    p.pid = xcb_get_property(c, 0, w, wm_pid, XCB_ATOM_CARDINAL, 0, 1);
    pending.push_back(p);
  }
  for (const Pending& p : pending) {
    // Every reply is taken, even after a window failed, so that none is left queued. A window
    // that is gone answers with an error, which arrives here as a null reply.
    Reply<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, p.attributes, nullptr)};
    Reply<xcb_get_property_reply_t> transient{xcb_get_property_reply(c, p.transient, nullptr)};
    Reply<xcb_get_property_reply_t> name{
        net_wm_name == XCB_ATOM_NONE ? nullptr : xcb_get_property_reply(c, p.name, nullptr)};
    Reply<xcb_get_property_reply_t> legacy{xcb_get_property_reply(c, p.legacy_name, nullptr)};
    Reply<xcb_get_property_reply_t> pid{xcb_get_property_reply(c, p.pid, nullptr)};

    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (transient && transient->type != XCB_ATOM_NONE && transient->value_len > 0) continue;
    // The name's first byte was asked for; bytes_after tells whether more follow.
    const auto named = [](const Reply<xcb_get_property_reply_t>& r) {
      return r && r->type != XCB_ATOM_NONE && (r->value_len > 0 || r->bytes_after > 0);
    };
    if (!named(name) && !named(legacy)) continue;
    if (!pid || pid->format != 32 || pid->value_len != 1) continue;
    const std::uint32_t owner = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.p));
    if (owner != 0) owners.insert(owner);
  }
  return owners;
}

}  // namespace mirq::platform
