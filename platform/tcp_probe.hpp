// Whether something accepts TCP connections on a loopback port, asked within a short bound: the
// hook's fallback uses it to tell a serving gateway from a URL that leads nowhere.
#pragma once

#include <chrono>
#include <cstdint>

namespace mirq::platform {

// A connection to 127.0.0.1:port (then [::1]:port) is accepted within `within` in all; the
// connection is closed at once. False on a refusal, a time-out or any error.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds within);

}  // namespace mirq::platform
