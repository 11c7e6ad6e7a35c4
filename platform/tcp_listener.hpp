// Who listens on a loopback TCP port: the listening sockets (as /proc/net/tcp and tcp6 list them,
// asked of the kernel's socket diagnostics, which answer the same far faster) that a connection
// to 127.0.0.1 or ::1 on that port may reach, each with the uid that owns it and, for a socket of
// our own user, the process that holds it (/proc/{pid}/fd) and that process's program file.
// The hook and the desktop use it to tell Mirq's gateway from whoever else took its port.
// Every call reads afresh and keeps nothing; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::platform {

// One listening socket as /proc/net/tcp lists it.
struct ListeningSocket {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The listening sockets on `port` in the text of /proc/net/tcp (`v6` false) or /proc/net/tcp6
// (`v6` true) bound where a loopback connection arrives: 127.0.0.1, ::1, the IPv4-mapped
// 127.0.0.1, or any address. Lines that do not parse are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view text, std::uint16_t port,
                                                     bool v6);

struct LoopbackListener {
  uid_t uid = 0;
  // Only for a socket of this process's effective user: the process holding it, and that
  // process's program file resolved (none when it was replaced or deleted since it started).
  std::optional<pid_t> pid;
  std::optional<std::string> program;
};

// The listeners a connection to 127.0.0.1:port or [::1]:port may reach; empty when nothing
// listens there, none when neither the socket diagnostics nor /proc/net/tcp can be read. One
// dump of the listening sockets per family (else one read of /proc/net/tcp and tcp6).
// The holder of a socket of our own is looked for in the processes of `first` (this process, or
// the peer it already knows) and then in those whose program file is named one of `names`, the
// only ones the caller would accept: a socket that none of them holds has no pid.
std::optional<std::vector<LoopbackListener>> loopback_listeners(
    std::uint16_t port, const std::vector<pid_t>& first,
    const std::vector<std::string_view>& names);

}  // namespace mirq::platform
