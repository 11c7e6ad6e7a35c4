/*
 * Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG) which user created the socket at the
 * far end of a local TCP connection. Both ends are first put into End, a 16-byte IPv6 form with
 * IPv4 mapped as ::ffff:a.b.c.d, so that the ends can be compared and written back into a request.
 * The fd overload reads getsockname and getpeername and hands the two addresses to the address
 * overload. That overload sends one exact-match request, with source and destination swapped to
 * the peer's view, on a fresh non-blocking netlink socket, then polls for the reply until the
 * deadline. Replies are matched by a sequence number shared across the process.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace mirq::platform {

namespace {

// Atomic so that concurrent calls draw distinct sequence numbers; replies carrying another number
// are skipped.
std::atomic<std::uint32_t> g_sequence{1};

SocketOwner fail(SocketOwner::Status status, std::string error) {
  SocketOwner out;
  out.status = status;
  out.error = std::move(error);
  return out;
}

// One end of the connection: its address as IPv6 (IPv4 as ::ffff:a.b.c.d, as a dual-stack
// socket sees it) and its port, both in network order.
struct End {
  unsigned char addr[16] = {};
  __be16 port = 0;
  bool v4() const {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr, kMapped, sizeof kMapped) == 0;
  }
  bool operator==(const End&) const = default;
};

void set_v4(End& e, const void* v4) {
  std::memset(e.addr, 0, 10);
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr + 12, v4, 4);
}

// Any other family returns false, which the caller reports as lookup_failed.
bool end_of(const sockaddr_storage& s, End& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    set_v4(out, &a.sin_addr);
    out.port = a.sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(out.addr, &a.sin6_addr, sizeof out.addr);
    out.port = a.sin6_port;
    return true;
  }
  return false;
}

// A socket id's end in the same form.
End end_of(const __be32 (&addr)[4], __be16 port, int family) {
  End out;
  if (family == AF_INET) {
    set_v4(out, addr);
  } else {
    std::memcpy(out.addr, addr, sizeof out.addr);
  }
  out.port = port;
  return out;
}

// A mapped address goes back into the first word only; req{} has already zeroed the rest, as an
// AF_INET id has it.
void put(const End& e, __be32 (&addr)[4]) {
  if (e.v4()) {
    std::memcpy(addr, e.addr + 12, 4);
  } else {
    std::memcpy(addr, e.addr, sizeof e.addr);
  }
}

struct Request {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

}  // namespace

SocketOwner peer_socket_owner(const sockaddr_storage& local, const sockaddr_storage& remote,
                              std::chrono::milliseconds wait) {
  using Status = SocketOwner::Status;
  End near;
  End far;
  // An IPv4 end paired with a true IPv6 end cannot describe one connection as given.
  if (!end_of(local, near) || !end_of(remote, far) || near.v4() != far.v4()) {
    return fail(Status::lookup_failed, "not a TCP connection over IPv4 or IPv6");
  }
  // An IPv4 connection is asked for as one, whichever kind of socket either side holds: the
  // kernel finds dual-stack sockets by their IPv4 addresses too.
  const int family = near.v4() ? AF_INET : AF_INET6;

  const Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return fail(Status::lookup_failed, "socket diagnostics: " + errno_text(errno));

  // The peer's socket has the connection's ends the other way round: its source is our remote.
  Request req{};
  const std::uint32_t seq = g_sequence.fetch_add(1);
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST;
  req.head.nlmsg_seq = seq;
  req.body.sdiag_family = static_cast<__u8>(family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0U;
  req.body.id.idiag_sport = far.port;
  req.body.id.idiag_dport = near.port;
  put(far, req.body.id.idiag_src);
  put(near, req.body.id.idiag_dst);
  // With no cookie, the kernel matches on addresses and ports alone.
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  // A short send counts as a failure and is reported as EIO.
  if (sent != static_cast<ssize_t>(sizeof req)) {
    return fail(Status::lookup_failed, "socket diagnostics: " + errno_text(sent < 0 ? errno : EIO));
  }

  const Deadline deadline = deadline_in(wait);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(nl.get(), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    // The time left is rounded up to whole milliseconds, so a remainder under 1 ms still polls for
    // 1 ms instead of 0. At zero the lookup gives up. A poll interrupted by EINTR loops and
    // recomputes the time left.
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Status::lookup_failed, "socket diagnostics: no answer");
      pollfd p{nl.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return fail(Status::lookup_failed, "socket diagnostics: " + errno_text(errno));
      }
      continue;
    }
    if (n < 0) return fail(Status::lookup_failed, "socket diagnostics: " + errno_text(errno));
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
        // nlmsgerr carries a negated errno; ENOENT means no socket matched.
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return fail(Status::not_found, "no such socket");
        return fail(Status::lookup_failed, "socket diagnostics: " + errno_text(err));
      }
      if (h->nlmsg_type == NLMSG_DONE) return fail(Status::not_found, "no such socket");
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) break;
      // The reply's source must be our remote end and its destination our local one.
      const End source = end_of(m->id.idiag_src, m->id.idiag_sport, m->idiag_family);
      const End destination = end_of(m->id.idiag_dst, m->id.idiag_dport, m->idiag_family);
      // The lookup may fall back to a listener on the port, and sockets no process holds any
      // more (TIME_WAIT, orphans, half-open requests) carry uid 0 and no inode: none of them is
      // the peer.
      if (m->idiag_state == TCP_LISTEN || m->idiag_inode == 0 || source != far ||
          destination != near) {
        return fail(Status::not_found, "no such socket");
      }
      SocketOwner out;
      out.status = Status::ok;
      out.uid = static_cast<uid_t>(m->idiag_uid);
      return out;
    }
    // Reached when a datagram ends, or breaks off, without a usable message for this sequence. The
    // lookup stops here instead of waiting for another datagram.
    return fail(Status::lookup_failed, "socket diagnostics: an answer that could not be read");
  }
}

SocketOwner peer_socket_owner(int fd, std::chrono::milliseconds wait) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_len = sizeof local;
  socklen_t remote_len = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) {
    // ENOTCONN, a socket with no peer, is not_found; any other error is lookup_failed.
    const int err = errno;
    return fail(
        err == ENOTCONN ? SocketOwner::Status::not_found : SocketOwner::Status::lookup_failed,
        errno_text(err));
  }
  return peer_socket_owner(local, remote, wait);
}

}  // namespace mirq::platform
