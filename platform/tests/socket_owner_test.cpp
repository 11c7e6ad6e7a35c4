#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/fd.hpp"

namespace mirq::platform {
namespace {

using Status = SocketOwner::Status;

sockaddr_storage address(const char* ip, std::uint16_t port) {
  sockaddr_storage s{};
  if (std::strchr(ip, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
  }
  return s;
}

sockaddr_storage local_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s;
}

socklen_t size_of(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on `ip` with a port from the kernel; invalid when the address is not available.
Fd listener(const char* ip) {
  const sockaddr_storage at = address(ip, 0);
  Fd fd(socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), size_of(at)) != 0 ||
      listen(fd.get(), 8) != 0) {
    return Fd();
  }
  return fd;
}

// A client socket of `family` connected to `to`.
Fd connect_to(int family, const sockaddr_storage& to) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), size_of(to)) != 0) return Fd();
  return fd;
}

Fd accept_one(const Fd& from) { return Fd(accept4(from.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

TEST(SocketOwner, OwnConnectionsOverIpv4Ipv6AndDualStack) {
  struct Case {
    const char* listen;
    int client_family;
    const char* connect;  // empty: the listener's own address
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, ""},
      {"::1", AF_INET6, ""},
      // A dual-stack client reaches an IPv4 listener through a mapped address.
      {"127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    const Fd server = listener(c.listen);
    if (!server.valid()) {
      ADD_FAILURE() << "cannot listen on " << c.listen;
      continue;
    }
    sockaddr_storage to = local_of(server.get());
    if (*c.connect != '\0') {
      to = address(c.connect, ntohs(reinterpret_cast<const sockaddr_in&>(to).sin_port));
    }
    const Fd client = connect_to(c.client_family, to);
    ASSERT_TRUE(client.valid()) << c.listen << " " << c.connect;
    const Fd accepted = accept_one(server);
    // Either end finds the other's owner.
    for (const int end : {accepted.get(), client.get()}) {
      const SocketOwner owner = peer_socket_owner(end);
      EXPECT_EQ(owner.status, Status::ok) << c.listen << " " << c.connect << ": " << owner.error;
      EXPECT_EQ(owner.uid, geteuid()) << c.listen << " " << c.connect;
    }
  }
}

TEST(SocketOwner, AnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kOther = 54321;
  const Fd server = listener("127.0.0.1");
  ASSERT_TRUE(server.valid());
  const sockaddr_storage to = local_of(server.get());
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);
    // The socket belongs to the user who creates it: the uid changes first.
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(3);
    const Fd client = connect_to(AF_INET, to);
    if (!client.valid()) _exit(4);
    char byte;
    (void)!read(done[0], &byte, 1);  // held open until the parent looked
    _exit(0);
  }
  close(done[0]);
  const Fd accepted = accept_one(server);
  const SocketOwner owner = peer_socket_owner(accepted.get());
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(owner.status, Status::ok) << owner.error;
  EXPECT_EQ(owner.uid, kOther);
}

TEST(SocketOwner, NoPeerSocketIsAnError) {
  const Fd server = listener("127.0.0.1");
  ASSERT_TRUE(server.valid());
  const sockaddr_storage listening = local_of(server.get());

  // The client closed first and sits in TIME_WAIT, a socket no process holds (its uid reads 0).
  Fd client = connect_to(AF_INET, listening);
  ASSERT_TRUE(client.valid());
  Fd accepted = accept_one(server);
  const sockaddr_storage near = local_of(accepted.get());
  const sockaddr_storage far = local_of(client.get());
  client.reset();
  char byte;
  ASSERT_EQ(read(accepted.get(), &byte, 1), 0);
  accepted.reset();
  const SocketOwner gone = peer_socket_owner(near, far);
  EXPECT_EQ(gone.status, Status::not_found) << gone.uid;

  // A pair nobody connected, one whose far end is a listener (the kernel's lookup falls back to
  // it), and a socket with no peer.
  const Fd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::pair<sockaddr_storage, sockaddr_storage> unknown[] = {
      {address("127.0.0.1", 1), address("127.0.0.1", 2)},
      {address("127.0.0.7", 40000), listening},
      {address("::1", 1), address("::1", 2)},
  };
  for (const auto& [local, remote] : unknown) {
    const SocketOwner none = peer_socket_owner(local, remote);
    EXPECT_EQ(none.status, Status::not_found) << none.error;
  }
  EXPECT_EQ(peer_socket_owner(unconnected.get()).status, Status::not_found);

  // Not an IP connection at all.
  sockaddr_storage unix_end{};
  unix_end.ss_family = AF_UNIX;
  const SocketOwner odd[] = {peer_socket_owner(unix_end, unix_end),
                             peer_socket_owner(address("127.0.0.1", 1), address("::1", 2)),
                             peer_socket_owner(-1)};
  for (const SocketOwner& o : odd) EXPECT_EQ(o.status, Status::lookup_failed);
}

}  // namespace
}  // namespace mirq::platform
