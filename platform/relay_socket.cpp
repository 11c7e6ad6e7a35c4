/*
 * Sets up the Unix stream socket through which Mirq processes reach the relay, connects to it, and
 * identifies the program at the far end. listen_relay takes an exclusive flock on a sibling
 * ".lock" file before touching the socket path, clears a stale socket left by an ended server,
 * then binds, restricts and listens; close_relay undoes these steps in reverse order.
 * connect_relay retries while the server's backlog is full. The peer functions name the connecting
 * program and its parent through SO_PEERCRED and /proc/{pid}/exe, plus a pidfd, where the kernel
 * offers one, that confirms the pid was not reused meanwhile.
 */
#include "platform/relay_socket.hpp"

#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

namespace mirq::platform {

namespace {

// realpath resolves every link and fails for a missing file, so a path that does not exist yields
// none.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the path must leave at least one byte free, so sun_path always ends in a
  // zero byte. An empty path is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Example: "socket" with EACCES gives "socket: Permission denied".
std::string os_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// stale means a socket file with no server behind it, gone means no file, live means a server
// accepted or is busy, and failed means any other error, reported in err.
enum class Probe { stale, live, gone, failed };

// Whether a server answers on the socket file at `path`. Non-blocking, so that a server with a
// full backlog counts as live rather than keeping us waiting.
Probe probe_socket(const sockaddr_un& addr, int& err) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = errno;
    return Probe::failed;
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // On a non-blocking connect, EAGAIN or EINPROGRESS still means a listener is there.
  if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) return Probe::live;
  if (errno == ECONNREFUSED) return Probe::stale;
  if (errno == ENOENT) return Probe::gone;
  err = errno;
  return Probe::failed;
}

}  // namespace

std::optional<std::string> relay_socket_path(bool create) {
  auto dir = runtime_dir(create);
  if (!dir) return std::nullopt;
  // Returns none when runtime_dir gives none.
  return join_path(*dir, "mirq.sock");
}

ConnectResult connect_relay(const std::string& path, std::chrono::milliseconds busy_window) {
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return {};

  using clock = std::chrono::steady_clock;
  // Example: a busy_window of zero allows a single attempt, because the first EAGAIN already finds
  // the deadline passed.
  const auto busy_end = clock::now() + busy_window;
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
      // The socket is made blocking again so that the caller's reads and writes wait.
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
      return {ConnectStatus::connected, std::move(fd)};
    }
    // Only EAGAIN, a full backlog, is retried. ENOENT, ECONNREFUSED and every other error return
    // at once.
    if (errno != EAGAIN || clock::now() >= busy_end) return {};
    // Each attempt uses a fresh socket, so this one is closed before the sleep.
    fd.reset();
    std::this_thread::sleep_for(kRelayBusyRetry);
  }
}

std::optional<PeerCred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the peer as it was when it connected. A reply of the wrong length is
  // refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return PeerCred{cred.pid, cred.uid};
}

bool peer_is_same_user(int fd) {
  auto cred = peer_credentials(fd);
  return cred && cred->uid == geteuid();
}

std::optional<std::string> peer_program_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  // A target that fills buf may be cut short, so it is refused.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  const std::string path(buf, static_cast<std::size_t>(n));
  // The kernel marks an unlinked program file so.
  if (path.ends_with(" (deleted)")) return std::nullopt;
  auto real = resolved(path);
  if (!real) return std::nullopt;
  // A file put in the old one's place since has the same name but is not what runs.
  struct stat running {};
  struct stat at_path {};
  // stat on the /proc link follows it to the file the process actually runs. Its device and inode
  // must match the file now found at the resolved path.
  if (stat(link.c_str(), &running) != 0 || stat(real->c_str(), &at_path) != 0) return std::nullopt;
  if (running.st_dev != at_path.st_dev || running.st_ino != at_path.st_ino) return std::nullopt;
  return real;
}

std::optional<std::string> peer_socket_program(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  // On success, SO_PEERPIDFD gives a new descriptor pinned to the peer process, which the Fd below
  // closes.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    // Kernels before 6.5 name the peer by its pid alone.
    return errno == ENOPROTOOPT ? peer_program_path(pid) : std::nullopt;
  }
  const Fd peer(pidfd);
  std::optional<std::string> program = peer_program_path(pid);
  // Still running once its file was read: the pid named the peer all along.
  if (program && ::syscall(SYS_pidfd_send_signal, peer.get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return program;
}

std::optional<std::string> parent_program(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto before = read_process_stat(static_cast<std::uint32_t>(pid));
  if (!before || before->ppid == 0) return std::nullopt;
  // The parent is pinned before it is checked, so a later reuse of its pid cannot slip in between
  // the check and the read.
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(before->ppid), 0));
  if (raw < 0) return std::nullopt;
  const Fd parent(raw);
  // Still the child's parent once pinned: the pidfd holds that process and not a later one.
  const auto after = read_process_stat(static_cast<std::uint32_t>(pid));
  // A changed ppid means the child was given a new parent. A changed start time means the pid now
  // names a different process.
  if (!after || after->ppid != before->ppid || after->start_time != before->start_time) {
    return std::nullopt;
  }
  std::optional<std::string> program = peer_program_path(static_cast<pid_t>(before->ppid));
  if (program && ::syscall(SYS_pidfd_send_signal, parent.get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return program;
}

std::optional<std::string> peer_socket_parent_program(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    // Same fallback as in peer_socket_program: without SO_PEERPIDFD, the parent is found from the
    // pid alone.
    return errno == ENOPROTOOPT ? parent_program(pid) : std::nullopt;
  }
  const Fd peer(pidfd);
  std::optional<std::string> program = parent_program(pid);
  // The peer still runs, so `pid` named it, and its parent, all along.
  if (program && ::syscall(SYS_pidfd_send_signal, peer.get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return program;
}

bool peer_program_is(int fd, const std::string& expected_program) {
  auto cred = peer_credentials(fd);
  if (!cred) return false;
  auto peer = peer_program_path(cred->pid);
  auto expected = resolved(expected_program);
  // Both sides go through realpath, so an expected path that is a link matches the program it
  // leads to. A side that cannot be resolved gives false.
  return peer && expected && *peer == *expected;
}

ListenResult listen_relay(const std::string& path) {
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return {std::nullopt, path + ": too long for a socket path"};

  const std::string lock_path = path + ".lock";
  // O_NOFOLLOW refuses a link at the lock path. The lock file stays on disk; only the flock on it
  // marks the holder.
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return {std::nullopt, os_error(lock_path, errno)};
  int rc;
  do {
    // LOCK_NB turns a held lock into EWOULDBLOCK at once instead of waiting.
    rc = flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The third member is set only here and for a live server, the two cases where another process
    // holds the socket.
    if (errno == EWOULDBLOCK) return {std::nullopt, lock_path + " is held by another Mirq", true};
    return {std::nullopt, os_error(lock_path, errno)};
  }

  struct stat st {};
  // lstat is used so that a link at the path counts as not a socket instead of being followed.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return {std::nullopt, path + " exists and is not a socket"};
    int err = 0;
    switch (probe_socket(addr, err)) {
      case Probe::live: return {std::nullopt, path + ": another server answers there", true};
      case Probe::failed: return {std::nullopt, os_error(path, err)};
      case Probe::stale:
        // While the lock is held, a refused connect means the file is left over from an ended
        // server. ENOENT from unlink means it is already gone.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
          return {std::nullopt, os_error(path, errno)};
        break;
      case Probe::gone: break;
    }
  } else if (errno != ENOENT) {
    return {std::nullopt, os_error(path, errno)};
  }

  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return {std::nullopt, os_error("socket", errno)};
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {std::nullopt, os_error(path, errno)};
  }
  // The runtime folder is private (0700), so the moment before the chmod exposes nothing.
  if (chmod(path.c_str(), 0600) != 0 || listen(sock.get(), SOMAXCONN) != 0) {
    const int err = errno;
    // The file this call bound is removed before the error is returned. err is saved first because
    // unlink may change errno.
    unlink(path.c_str());
    return {std::nullopt, os_error(path, err)};
  }
  // The lock descriptor moves into the listener, which keeps the flock for the listener's whole
  // life.
  return {RelayListener{path, std::move(lock), std::move(sock)}, {}};
}

void close_relay(RelayListener& listener) {
  listener.socket.reset();
  // Only the holder of the lock may have bound the file.
  if (listener.lock.valid()) unlink(listener.path.c_str());
  // The file is removed before the lock is released, so a new server that then takes the lock
  // never has its fresh socket file removed by this one.
  listener.lock.reset();
}

}  // namespace mirq::platform
