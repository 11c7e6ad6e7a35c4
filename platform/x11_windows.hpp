// The main windows of the X display's processes, and bringing one of them to the front. A main
// window is a top-level client window that the window manager lists in _NET_CLIENT_LIST, has no
// WM_TRANSIENT_FOR and carries a name; it is credited to its _NET_WM_PID. Each call opens its own
// connection to $DISPLAY (or `display`) and closes it, so any thread may call; a window that
// vanishes midway is skipped. Without a display every list is empty and nothing is activated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace mirq::platform {

// The processes that own a viewable main window.
std::unordered_set<std::uint32_t> x11_window_owner_pids(const std::string& display = {});

struct X11Window {
  std::uint32_t id = 0;
  std::string title;  // UTF-8: _NET_WM_NAME, else WM_NAME read as Latin-1
};

// The main windows of process `pid` that are viewable or iconified, in _NET_CLIENT_LIST order.
std::vector<X11Window> x11_windows_of_pid(std::uint32_t pid, const std::string& display = {});

// Asks the window manager to activate `window` as a pager does (_NET_ACTIVE_WINDOW with source
// indication 2), which raises it and brings it back from an icon, and waits at most `wait` for the
// root's _NET_ACTIVE_WINDOW to name it. True once it does (also when it already did); false when
// the window is gone or the window manager did not make it active in time.
bool x11_activate_window(std::uint32_t window, std::chrono::milliseconds wait,
                         const std::string& display = {});

}  // namespace mirq::platform
