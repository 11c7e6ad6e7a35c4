#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/fd.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::platform {
namespace {

// A TCP socket bound to `ip` at `port` (0: one from the kernel), listening when asked; invalid
// when the address is not available here.
Fd bound(const char* ip, std::uint16_t port, bool listening) {
  sockaddr_storage s{};
  socklen_t len = 0;
  if (std::strchr(ip, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    len = sizeof a;
  }
  Fd fd(socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (s.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&s), len) != 0) return Fd();
  if (listening && listen(fd.get(), 8) != 0) return Fd();
  return fd;
}

std::uint16_t port_of(const Fd& fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&s), &len);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

std::string own_name() {
  const std::string exe = peer_program_path(getpid()).value_or("");
  return exe.substr(exe.rfind('/') + 1);
}

TEST(TcpListener, OwnListenerIsFoundWithThisProcess) {
  const Fd v4 = bound("127.0.0.1", 0, true);
  ASSERT_TRUE(v4.valid());
  const std::uint16_t port = port_of(v4);
  // The same port on ::1, where the machine has it: a localhost URL may arrive there.
  const Fd v6 = bound("::1", port, true);
  const std::size_t expected = v6.valid() ? 2 : 1;
  const std::string name = own_name();

  // Found in the process named first, and by the scan over programs of an accepted name.
  for (const bool named_first : {true, false}) {
    SCOPED_TRACE(named_first ? "first" : "scan");
    const auto found = loopback_listeners(
        port, named_first ? std::vector<pid_t>{getpid()} : std::vector<pid_t>{}, {name});
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), expected);
    for (const LoopbackListener& l : *found) {
      EXPECT_EQ(l.uid, geteuid());
      EXPECT_EQ(l.pid, getpid());
      EXPECT_EQ(l.program, peer_program_path(getpid()));
    }
  }
  // A program of no accepted name is not searched: the socket is ours, its holder unknown.
  const auto unnamed = loopback_listeners(port, {}, {"mirq-gateway"});
  ASSERT_TRUE(unnamed.has_value());
  ASSERT_EQ(unnamed->size(), expected);
  EXPECT_EQ(unnamed->front().uid, geteuid());
  EXPECT_FALSE(unnamed->front().pid.has_value());
}

TEST(TcpListener, PortWithoutListener) {
  // Held, so nobody else listens there meanwhile, but not listening; and a listener on another
  // loopback address, which a connection to 127.0.0.1 never reaches.
  const Fd held = bound("127.0.0.1", 0, false);
  ASSERT_TRUE(held.valid());
  const std::uint16_t port = port_of(held);
  const Fd elsewhere = bound("127.0.0.2", port, true);
  const auto found = loopback_listeners(port, {getpid()}, {own_name()});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST(TcpListener, ParsesTheListenersALoopbackConnectionReaches) {
  // Port 0x1F90 = 8080; addresses as x86 prints them (each 32-bit word in host order).
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 11 1\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  0 12 1\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001  0 13 1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001  0 14 1\n"
      "   4: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1001  0 15 1\n"
      "   5: 0100007F:1F90 garbled\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1002  0 21 1\n"
      "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1003  0 22 1\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1004  0 23 1\n"
      "   3: B80D0120000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1005  0 24 1\n";
  struct Case {
    const std::string* text;
    bool is_v6;
    std::vector<std::pair<uid_t, std::uint64_t>> want;  // (uid, inode)
  };
  const Case cases[] = {
      // 127.0.0.1 and 0.0.0.0; not 127.0.0.2, another port, a connection or a broken line.
      {&v4, false, {{1000, 11}, {0, 12}}},
      // ::1, ::, ::ffff:127.0.0.1; not 2001:db8::1.
      {&v6, true, {{1002, 21}, {1003, 22}, {1004, 23}}},
  };
  for (const Case& c : cases) {
    const std::vector<ListeningSocket> got = parse_listening_sockets(*c.text, 8080, c.is_v6);
    std::vector<std::pair<uid_t, std::uint64_t>> seen;
    for (const ListeningSocket& s : got) seen.emplace_back(s.uid, s.inode);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace mirq::platform
