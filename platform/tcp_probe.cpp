#include "platform/tcp_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

namespace mirq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect to the address, waited on until `deadline`.
bool accepts(const sockaddr* addr, socklen_t len, int family, Clock::time_point deadline) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Recomputed on each pass, so a poll cut short by EINTR waits only for what is left; a
    // deadline already past returns false without polling.
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the connect has finished; SO_ERROR holds its outcome, which is zero
    // when the connection was accepted.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

}  // namespace

bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (accepts(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET, deadline)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return accepts(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6, deadline);
}

}  // namespace mirq::platform
