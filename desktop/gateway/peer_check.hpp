// Threads: admit_peer runs on the accept loop's coroutine; the refusal it starts is a coroutine of
// its own on the same executor. No lock is taken; the count of refusals in flight is atomic.
//
// The gateway serves its own user only: the socket at the far end of an accepted loopback
// connection must belong to this process's effective uid (the kernel's socket diagnostics tell).
// Any other connection, and one whose owner cannot be told, is answered 403 and closed.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "desktop/gateway/gateway.hpp"

namespace mirq::gateway::peer_check {

inline constexpr std::string_view kOtherUser =
    "Mirq gateway: connections from another user are not allowed";

// True when the peer of `socket` is a socket of our own user. Otherwise the socket is taken: its
// first request head is awaited (within the options' first_request), answered with 403 and
// kOtherUser in the gateway's error shape, and the connection closed; nothing is forwarded.
bool admit_peer(boost::asio::ip::tcp::socket& socket,
                const std::shared_ptr<gateway::GatewayShared>& shared);

}  // namespace mirq::gateway::peer_check
