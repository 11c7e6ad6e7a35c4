#include "platform/relay_socket.hpp"

#include "platform/folders.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirq::platform {

namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> relay_socket_path(bool create) {
  auto dir = runtime_dir(create);
  if (!dir) return std::nullopt;
  return join_path(*dir, "mirq.sock");
}

ConnectResult connect_relay(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());

  using clock = std::chrono::steady_clock;
  const auto busy_end = clock::now() + kRelayBusyWindow;
  for (;;) {
    // Non-blocking, so that a full backlog answers EAGAIN instead of blocking the connect.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    int rc;
    do {
      rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      int flags = fcntl(fd.get(), F_GETFL);
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
      return {ConnectStatus::connected, std::move(fd)};
    }
    if (errno != EAGAIN || clock::now() >= busy_end) return {};
    fd.reset();
    std::this_thread::sleep_for(kRelayBusyRetry);
  }
}

std::optional<PeerCred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return PeerCred{cred.pid, cred.uid};
}

bool peer_is_same_user(int fd) {
  auto cred = peer_credentials(fd);
  return cred && cred->uid == geteuid();
}

bool peer_program_is(int fd, const std::string& expected_program) {
  auto cred = peer_credentials(fd);
  if (!cred || cred->pid <= 0) return false;
  auto peer = resolved("/proc/" + std::to_string(cred->pid) + "/exe");
  auto expected = resolved(expected_program);
  return peer && expected && *peer == *expected;
}

}  // namespace mirq::platform
