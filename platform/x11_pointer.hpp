// The pointer as the X server sees it: its place on the root window and whether the left or the
// right button is held, read with one QueryPointer round trip on a display connection of the
// reader's own. X counts physical pixels, so the place needs no scaling.
//
// Threads: a reader belongs to the thread that uses it; two threads use two readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace mirq::platform {

struct PointerReading {
  std::int32_t x = 0;  // root-window pixels
  std::int32_t y = 0;
  bool button_down = false;  // Button1 or Button3 held
};

class X11Pointer {
 public:
  // Connects to $DISPLAY (or `display`); without a display every read gives none.
  explicit X11Pointer(const std::string& display = {});
  ~X11Pointer();
  X11Pointer(const X11Pointer&) = delete;
  X11Pointer& operator=(const X11Pointer&) = delete;

  // None when there is no connection, the server refused, or the pointer is on another screen.
  std::optional<PointerReading> read();

 private:
  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace mirq::platform
