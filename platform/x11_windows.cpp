#include "platform/x11_windows.hpp"

#include <xcb/xcb.h>

#include "platform/x11_internal.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace mirq::platform {
namespace {

using x11::Connection;
using x11::Display;
using x11::intern;
using x11::kMaxWords;
using x11::open_display;
using x11::Reply;
using PropertyReply = Reply<xcb_get_property_reply_t>;

// A title is read up to 4 KiB.
constexpr std::uint32_t kMaxTitleWords = 1024;
// WM_STATE's first word for a window the window manager keeps as an icon.
constexpr std::uint32_t kIconicState = 3;

// The first word of a 32-bit property, or none.
std::optional<std::uint32_t> first_word(const PropertyReply& r) {
  if (!r || r->format != 32 || r->value_len < 1) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
}

bool named(const PropertyReply& r) {
  // Only the name's first byte was asked for; bytes_after tells whether more follow.
  return r && r->type != XCB_ATOM_NONE && (r->value_len > 0 || r->bytes_after > 0);
}

// What the client list tells about one window.
struct Client {
  xcb_window_t id = XCB_WINDOW_NONE;
  bool main = false;  // no WM_TRANSIENT_FOR, and a name
  bool viewable = false;
  bool iconic = false;
  std::uint32_t pid = 0;
};

// The windows of _NET_CLIENT_LIST, in its order. Empty when the window manager keeps no list.
std::vector<Client> clients(const Display& d) {
  xcb_connection_t* c = d.c();
  std::vector<Client> out;
  // Atoms that do not exist yet (only_if_exists) mean nobody set them: no window qualifies.
  const xcb_atom_t client_list = intern(c, "_NET_CLIENT_LIST");
  const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t wm_state = intern(c, "WM_STATE");
  if (client_list == XCB_ATOM_NONE || wm_pid == XCB_ATOM_NONE) return out;

  std::vector<xcb_window_t> windows;
  {
    PropertyReply r{xcb_get_property_reply(
        c, xcb_get_property(c, 0, d.root, client_list, XCB_ATOM_WINDOW, 0, kMaxWords), nullptr)};
    if (!r || r->format != 32) return out;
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
    xcb_get_property_cookie_t state;
  };
  const auto property = [c](xcb_window_t w, xcb_atom_t atom, xcb_atom_t type) {
    return atom == XCB_ATOM_NONE ? xcb_get_property_cookie_t{}
                                 : xcb_get_property(c, 0, w, atom, type, 0, 1);
  };
  const auto reply = [c](xcb_atom_t atom, xcb_get_property_cookie_t cookie) {
    return PropertyReply{atom == XCB_ATOM_NONE ? nullptr
                                               : xcb_get_property_reply(c, cookie, nullptr)};
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    Pending p{};
    p.attributes = xcb_get_window_attributes(c, w);
    p.transient = property(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    p.name = property(w, net_wm_name, XCB_GET_PROPERTY_TYPE_ANY);
    p.legacy_name = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    p.pid = property(w, wm_pid, XCB_ATOM_CARDINAL);
    p.state = property(w, wm_state, XCB_GET_PROPERTY_TYPE_ANY);
    pending.push_back(p);
  }
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Pending& p = pending[i];
    // Every reply is taken, even after a window failed, so that none is left queued. A window
    // that is gone answers with an error, which arrives here as a null reply.
    Reply<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, p.attributes, nullptr)};
    PropertyReply transient = reply(XCB_ATOM_WM_TRANSIENT_FOR, p.transient);
    PropertyReply name = reply(net_wm_name, p.name);
    PropertyReply legacy = reply(XCB_ATOM_WM_NAME, p.legacy_name);
    PropertyReply pid = reply(wm_pid, p.pid);
    PropertyReply state = reply(wm_state, p.state);
    if (!attributes) continue;
    Client client;
    client.id = windows[i];
    client.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    client.iconic = first_word(state) == kIconicState;
    const bool transient_for =
        transient && transient->type != XCB_ATOM_NONE && transient->value_len > 0;
    client.main = !transient_for && (named(name) || named(legacy));
    if (pid && pid->value_len == 1) client.pid = first_word(pid).value_or(0);
    out.push_back(client);
  }
  return out;
}

// The window's title: _NET_WM_NAME as it is (UTF-8), else WM_NAME read as Latin-1. Empty when
// neither reads.
std::string title_of(const Display& d, xcb_window_t w) {
  xcb_connection_t* c = d.c();
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  const auto read = [&](xcb_atom_t atom) {
    return PropertyReply{xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords), nullptr)};
  };
  const auto bytes = [](const PropertyReply& r) {
    return std::string_view(static_cast<const char*>(xcb_get_property_value(r.p)),
                            static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  };
  if (net_wm_name != XCB_ATOM_NONE) {
    PropertyReply r = read(net_wm_name);
    if (r && r->format == 8 && r->value_len > 0) return std::string(bytes(r));
  }
  PropertyReply r = read(XCB_ATOM_WM_NAME);
  if (!r || r->format != 8) return {};
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  if (utf8 != XCB_ATOM_NONE && r->type == utf8) return std::string(bytes(r));
  std::string out;
  for (const unsigned char ch : bytes(r)) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::optional<xcb_window_t> active_window(const Display& d, xcb_atom_t net_active) {
  PropertyReply r{xcb_get_property_reply(
      d.c(), xcb_get_property(d.c(), 0, d.root, net_active, XCB_ATOM_WINDOW, 0, 1), nullptr)};
  return first_word(r);
}

}  // namespace

std::unordered_set<std::uint32_t> x11_window_owner_pids(const std::string& display) {
  std::unordered_set<std::uint32_t> owners;
  const std::optional<Display> d = open_display(display);
  if (!d) return owners;
  for (const Client& client : clients(*d)) {
    if (client.main && client.viewable && client.pid != 0) owners.insert(client.pid);
  }
  return owners;
}

std::vector<X11Window> x11_windows_of_pid(std::uint32_t pid, const std::string& display) {
  std::vector<X11Window> out;
  if (pid == 0) return out;
  const std::optional<Display> d = open_display(display);
  if (!d) return out;
  for (const Client& client : clients(*d)) {
    if (client.pid != pid || !client.main || !(client.viewable || client.iconic)) continue;
    std::string title = title_of(*d, client.id);
    // Renamed to nothing since the list was read.
    if (title.empty()) continue;
    out.push_back({client.id, std::move(title)});
  }
  return out;
}

bool x11_activate_window(std::uint32_t window, std::chrono::milliseconds wait,
                         const std::string& display) {
  const std::optional<Display> d = open_display(display);
  if (!d || window == XCB_WINDOW_NONE) return false;
  xcb_connection_t* c = d->c();
  {
    Reply<xcb_get_window_attributes_reply_t> gone_or_not{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
    if (!gone_or_not) return false;
  }
  // Without the atom no window manager of the EWMH kind runs: nobody would act on the message.
  const xcb_atom_t net_active = intern(c, "_NET_ACTIVE_WINDOW");
  if (net_active == XCB_ATOM_NONE) return false;
  if (active_window(*d, net_active) == window) return true;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = net_active;
  message.data.data32[0] = 2;  // from a pager: the user asked for it
  message.data.data32[1] = XCB_CURRENT_TIME;
  message.data.data32[2] = XCB_WINDOW_NONE;
  xcb_send_event(c, 0, d->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (active_window(*d, net_active) == window) return true;
    if (xcb_connection_has_error(c) != 0 || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mirq::platform
