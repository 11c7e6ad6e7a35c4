/*
 * The constructor opens an xcb connection and keeps it only when the chosen screen exists. read
 * asks the server where the pointer is relative to that screen's root, and the destructor
 * disconnects.
 */
#include "platform/x11_pointer.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace mirq::platform {

X11Pointer::X11Pointer(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name, &screen_number);
  if (c == nullptr) return;
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Advances to the screen number that xcb_connect filled in; if the setup lists fewer screens,
  // rem reaches zero and the connection is dropped.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return;
  }
  c_ = c;
  root_ = it.data->root;
}

X11Pointer::~X11Pointer() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

std::optional<PointerReading> X11Pointer::read() {
  if (c_ == nullptr || xcb_connection_has_error(c_) != 0) return std::nullopt;
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
  if (r == nullptr) return std::nullopt;
  std::optional<PointerReading> out;
  // same_screen is zero when the pointer sits on another screen's root, which gives no reading.
  if (r->same_screen != 0) {
    out = PointerReading{r->root_x, r->root_y,
                         (r->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3)) != 0};
  }
  // Freed on both paths, whether or not a reading was made.
  std::free(r);
  return out;
}

}  // namespace mirq::platform
