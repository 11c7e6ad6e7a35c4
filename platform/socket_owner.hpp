// Who owns the other end of a TCP connection on this machine: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) are asked for the socket whose local end is the connection's remote one,
// and answer with the uid that created it. The local gateway uses it to serve its own user only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace mirq::platform {

struct SocketOwner {
  enum class Status {
    ok,             // `uid` owns the peer's socket
    not_found,      // no open socket of a process has that local and remote end
    lookup_failed,  // the kernel could not be asked, or its answer made no sense
  };
  Status status = Status::lookup_failed;
  uid_t uid = 0;      // when ok
  std::string error;  // why, when not ok
};

// The owner of the socket at the far end of the connection from `local` to `remote` (AF_INET or
// AF_INET6 addresses with their ports; an IPv4-mapped IPv6 address counts as the IPv4 one): the
// socket bound at `remote` and connected to `local`. Only a socket still held by a process counts:
// one in TIME_WAIT, a half-open request or a listener is not_found. The answer is waited for at
// most `wait`; the call never blocks longer.
SocketOwner peer_socket_owner(const sockaddr_storage& local, const sockaddr_storage& remote,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(100));

// The same for the connected TCP socket `fd`, from its own and its peer's address.
SocketOwner peer_socket_owner(int fd,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(100));

}  // namespace mirq::platform
