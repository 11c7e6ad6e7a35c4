// Which process owns an X window, for judging a command that closes or types into a window by
// number. Opens its own connection to $DISPLAY (or `display`) per call; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirq::platform {

// The _NET_WM_PID of the X client that created resource `id` (any window of it, also a child
// window or one the window manager does not list): the client's windows share the resource base.
// None without a display, or when none of the client's top-level windows carries a pid.
std::optional<std::uint32_t> x11_window_client_pid(std::uint64_t id,
                                                   const std::string& display = {});

}  // namespace mirq::platform
