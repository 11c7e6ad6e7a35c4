// Loopback ports for tests that never depend on a fixed port being free: a port the kernel picks,
// and a run of consecutive ports a test holds for its whole life.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace mirq::testing {

// A TCP socket bound to 127.0.0.1:port (0: a port the kernel picks) that nobody else holds in
// any way, with address reuse set only after the bind; -1 when the port is held.
inline int bind_loopback_alone(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A port the kernel found free just now, for a gateway.json that a program under test then
// binds (a gateway moves on to another port should someone take it meanwhile).
inline std::uint16_t kernel_port() {
  const int fd = bind_loopback_alone(0);
  const std::uint16_t port = fd < 0 ? 0 : bound_port(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

// {"port": {port}}: the gateway.json of a test's data folder, so that its gateway listens on a
// port from the kernel, never on the user's (the rest is filled in when read).
inline std::string gateway_json_with_port(std::uint16_t port) {
  return "{\"port\": " + std::to_string(port) + "}";
}

// The ports the kernel hands out for bind(0) and for outgoing connections, from
// /proc/sys/net/ipv4/ip_local_port_range; Linux's default when it cannot be read.
inline std::pair<int, int> kernel_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (in >> low >> high && 0 < low && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};
}

// `count` consecutive loopback ports, all held by this object until it goes. They start at a
// random port between the kernel's range and 65530 (the top ports the wrap test binds): the
// kernel hands none of those out, so no connection leaves its time-wait there; when that room is
// too small, the first port comes from the kernel. Each is bound alone first, so a port anybody
// holds in any way (or one in `avoid`, ports [first, end) that other programs probe by number)
// makes another start be tried; then it gets address reuse. Not listening, it is free to a probe
// that binds with address reuse too (as the gateway's free-port search does), and to nobody
// else. take(i) makes one listen, so that the probe finds it taken.
class OwnedPorts {
 public:
  OwnedPorts(int count, std::pair<int, int> avoid) {
    const int above = kernel_port_range().second + 1;
    const int room = 65530 - count - above;
    std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 1000 && fds_.empty(); ++attempt) {
      std::vector<int> fds;
      int first = 0;
      if (room > 0) {
        first = above + static_cast<int>(pick() % static_cast<unsigned>(room));
      } else {
        const int head = bind_loopback_alone(0);
        if (head < 0) continue;
        fds.push_back(head);
        first = bound_port(head);
      }
      const bool fits =
          first + count <= 65536 && (first >= avoid.second || first + count <= avoid.first);
      for (int i = static_cast<int>(fds.size()); i < count && fits; ++i) {
        const int fd = bind_loopback_alone(static_cast<std::uint16_t>(first + i));
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (fits && static_cast<int>(fds.size()) == count) {
        fds_ = std::move(fds);
        first_ = static_cast<std::uint16_t>(first);
      } else {
        for (int fd : fds) ::close(fd);
      }
    }
  }
  ~OwnedPorts() {
    for (int fd : fds_) ::close(fd);
  }
  OwnedPorts(const OwnedPorts&) = delete;
  OwnedPorts& operator=(const OwnedPorts&) = delete;

  bool valid() const { return !fds_.empty(); }
  std::uint16_t first() const { return first_; }
  std::uint16_t port(int i) const { return static_cast<std::uint16_t>(first_ + i); }
  bool take(int i) { return ::listen(fds_.at(static_cast<std::size_t>(i)), 1) == 0; }

 private:
  std::vector<int> fds_;
  std::uint16_t first_ = 0;
};

}  // namespace mirq::testing
