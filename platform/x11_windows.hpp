// The processes that own a main window on the X display: top-level client windows that the window
// manager lists in _NET_CLIENT_LIST, are viewable, have no WM_TRANSIENT_FOR and carry a name, each
// credited to its _NET_WM_PID. Each call opens its own connection to $DISPLAY (or `display`) and
// closes it, so any thread may call; a window that vanishes midway is skipped. Without a display
// the set is empty.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace mirq::platform {

std::unordered_set<std::uint32_t> x11_window_owner_pids(const std::string& display = {});

}  // namespace mirq::platform
