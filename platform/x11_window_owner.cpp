/*
 * Finds the pid of the X client that owns a resource id. Clearing the server's resource_id_mask
 * bits from the id gives the client's resource base, and each window that client created shares
 * that base. Candidate windows come from the id itself, the root's children and _NET_CLIENT_LIST.
 * The result is the first candidate of that base whose _NET_WM_PID reads as a 32-bit cardinal.
 */
#include "platform/x11_window_owner.hpp"

#include <xcb/xcb.h>

#include "platform/x11_internal.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace mirq::platform {
namespace {

using x11::intern;
using x11::kMaxWords;
using x11::Reply;

// Reads a WINDOW-typed list property of the root, up to kMaxWords words; empty when the atom does
// not exist, the read fails or the format is not 32.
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
  std::optional<x11::Display> d = x11::open_display(display);
  if (!d) return std::nullopt;
  xcb_connection_t* c = d->c();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_window_t root = d->root;
  const std::uint32_t mask = setup->resource_id_mask;
  // With mask 0x001fffff, id 0x04a00017 gives base 0x04a00000, as does each window 0x04a0xxxx of
  // that client.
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
    // Windows of other clients are skipped before any property is requested.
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
