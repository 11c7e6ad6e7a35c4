// Loopback ports for tests that never depend on a fixed port being free: a port the kernel picks,
// and a run of consecutive ports a test holds for its whole life.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

// `count` consecutive loopback ports, all held by this object until it goes: the first from the
// kernel, the others bound next to it (another first is tried while one of them is held
// elsewhere, or while the run would overlap `avoid`, ports [first, end) that other programs
// probe by number). Each is bound with address reuse and not listening, so it is free to a
// probe that binds with address reuse too (as the gateway's free-port search does), and to
// nobody else: the kernel hands out no port that is bound. take(i) makes one listen, so that
// the probe finds it taken.
class OwnedPorts {
 public:
  OwnedPorts(int count, std::pair<int, int> avoid) {
    for (int attempt = 0; attempt < 200 && fds_.empty(); ++attempt) {
      std::vector<int> fds;
      const int head = bind_loopback_alone(0);
      if (head < 0) continue;
      fds.push_back(head);
      const int first = bound_port(head);
      const bool overlaps = first < avoid.second && first + count > avoid.first;
      for (int i = 1; i < count && !overlaps && first + i <= 65535; ++i) {
        const int fd = bind_loopback_alone(static_cast<std::uint16_t>(first + i));
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (!overlaps && static_cast<int>(fds.size()) == count) {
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
