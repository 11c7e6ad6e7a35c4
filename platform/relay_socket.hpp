// The relay socket between the console programs and the desktop application: its path, the
// client's connect with the busy-retry schedule, the server's listening socket with its lock file,
// and the peer checks on both ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/fd.hpp"

namespace mirq::platform {

inline constexpr std::chrono::milliseconds kRelayBusyRetry{15};

// {runtime folder}/mirq.sock; the server passes create = true so that a missing fallback runtime
// folder is made. None when no runtime folder can be used.
std::optional<std::string> relay_socket_path(bool create);

enum class ConnectStatus { connected, unreachable };

struct ConnectResult {
  ConnectStatus status = ConnectStatus::unreachable;
  Fd fd;  // a blocking, connected socket when connected
};

// Connects to the Unix stream socket at `path`. A full backlog (EAGAIN) is retried every
// kRelayBusyRetry until `busy_window` has passed since the first attempt (each program has its
// own: mirq-hook waits less than the native host); a missing socket, a refused connection or any
// other error is unreachable at once.
ConnectResult connect_relay(const std::string& path, std::chrono::milliseconds busy_window);

// The peer's credentials of a connected Unix socket (SO_PEERCRED), or none.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<PeerCred> peer_credentials(int fd);

// Whether the peer of a connected Unix socket runs as this process's effective user.
bool peer_is_same_user(int fd);

// The program file that process `pid` runs: /proc/{pid}/exe resolved. None when it cannot be read,
// or when that file was deleted or replaced since the process started: a file now at the path is
// not the program that runs.
std::optional<std::string> peer_program_path(pid_t pid);

// The program file (as peer_program_path) of the process at the other end of `fd`, whose
// SO_PEERCRED pid is `pid`. None as well when that process has ended by the time its file was
// read: the pid may name another process since.
std::optional<std::string> peer_socket_program(int fd, pid_t pid);

// The program file (as peer_program_path) of the parent of process `pid`, pinned by a pidfd while
// it is read: none when it cannot be read, or when `pid` got another parent meanwhile (its own
// ended), so a parent's pid taken over by another process never names that one.
std::optional<std::string> parent_program(pid_t pid);

// parent_program of the process at the other end of `fd`, whose SO_PEERPIDFD pid is `pid`; none
// as well when that process has ended by the time it was read.
std::optional<std::string> peer_socket_parent_program(int fd, pid_t pid);

// Whether the peer process's program file (/proc/{pid}/exe, resolved) is `expected_program`,
// resolved. False when either cannot be resolved.
bool peer_program_is(int fd, const std::string& expected_program);

// The server's end: a listening socket and the lock that keeps a second server away from it.
struct RelayListener {
  std::string path;
  Fd lock;    // exclusive flock on {path}.lock, held for the server's life
  Fd socket;  // bound, mode 0600, listening with backlog SOMAXCONN; non-blocking, close-on-exec
};

struct ListenResult {
  std::optional<RelayListener> listener;
  std::string error;  // why not, when there is no listener
  bool held = false;  // another server holds the lock or answers on the socket
};

// Takes the lock beside `path`, removes a stale socket there (one that refuses connections), then
// binds and listens. A held lock, a socket that answers or any other file at `path` fail without
// touching anything.
ListenResult listen_relay(const std::string& path);

// Closes the socket (when the listener still owns it) and removes its file while the lock is
// still held, then releases the lock.
void close_relay(RelayListener& listener);

}  // namespace mirq::platform
