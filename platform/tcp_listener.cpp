#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// The next blank-separated field of `line`, advancing past it.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The address as /proc prints it: 32-bit words in hex, each in the host's byte order, so that
// copying a word's value into memory gives the address bytes in network order.
bool parse_address(std::string_view hex, unsigned char* bytes, std::size_t size) {
  if (hex.size() != size * 2) return false;
  for (std::size_t word = 0; word < size / 4; ++word) {
    std::uint32_t value = 0;
    if (!parse_number(hex.substr(word * 8, 8), value, 16)) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  return true;
}

// 127.0.0.1 or 0.0.0.0: where a connection to 127.0.0.1 lands.
bool v4_reached(const unsigned char* a) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
  return std::memcmp(a, kLoopback, 4) == 0 || std::memcmp(a, kAny, 4) == 0;
}

// ::, ::1, or an IPv4-mapped address reached as above.
bool v6_reached(const unsigned char* a) {
  static constexpr unsigned char kZero[16] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
  return std::memcmp(a, kMapped, 12) == 0 && v4_reached(a + 12);
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The readlink text of a /proc link; empty when it cannot be read.
std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Which of `wanted` (socket inodes) the process holds; sets `holder[i]` for each found.
void find_in_process(pid_t pid, const std::vector<std::uint64_t>& wanted,
                     std::vector<std::optional<pid_t>>& holder) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = read_link(fd_dir + "/" + e->d_name);
    constexpr std::string_view kSocket = "socket:[";
    if (!link.starts_with(kSocket) || !link.ends_with(']')) continue;
    std::uint64_t inode = 0;
    if (!parse_number(
            std::string_view(link).substr(kSocket.size(), link.size() - kSocket.size() - 1), inode,
            10)) {
      continue;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] == inode && !holder[i]) holder[i] = pid;
    }
  }
  ::closedir(dir);
}

bool all_found(const std::vector<std::optional<pid_t>>& holder) {
  return std::all_of(holder.begin(), holder.end(), [](const auto& h) { return h.has_value(); });
}

// The same lists from /proc/net/tcp and tcp6; none when tcp cannot be read.
std::optional<std::vector<ListeningSocket>> proc_listeners(std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  for (const bool v6 : {false, true}) {
    const FileRead file = read_regular_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", 64u << 20);
    // A kernel without IPv6 has no tcp6; without tcp nothing can be told.
    if (file.status != FileRead::Status::ok) {
      if (!v6) return std::nullopt;
      continue;
    }
    std::vector<ListeningSocket> found = parse_listening_sockets(file.data, port, v6);
    sockets.insert(sockets.end(), found.begin(), found.end());
  }
  return sockets;
}

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// The listening sockets of one family from the kernel's socket diagnostics, which walk the
// listening table alone (reading /proc/net/tcp walks every bucket of the connection table, about
// a millisecond per file on a desktop). None when the kernel cannot be asked or its answer
// cannot be read.
std::optional<std::vector<ListeningSocket>> diagnosed_family(int nl, int family, std::uint16_t port,
                                                             std::uint32_t seq) {
  DiagRequest req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.head.nlmsg_seq = seq;
  req.body.sdiag_family = static_cast<__u8>(family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(nl, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof req)) return std::nullopt;

  std::vector<ListeningSocket> out;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    pollfd p{nl, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(nl, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
      unsigned char address[16];
      std::memcpy(address, m->id.idiag_src, sizeof address);
      const bool reached = m->idiag_family == AF_INET6 ? v6_reached(address) : v4_reached(address);
      if (reached) out.push_back({static_cast<uid_t>(m->idiag_uid), m->idiag_inode});
    }
  }
}

std::optional<std::vector<ListeningSocket>> diagnosed_listeners(std::uint16_t port) {
  const Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  std::optional<std::vector<ListeningSocket>> all = diagnosed_family(nl.get(), AF_INET, port, 1);
  if (!all) return std::nullopt;
  // Either family unanswered (a kernel without IPv6, say) leaves it to /proc, which knows.
  std::optional<std::vector<ListeningSocket>> v6 = diagnosed_family(nl.get(), AF_INET6, port, 2);
  if (!v6) return std::nullopt;
  all->insert(all->end(), v6->begin(), v6->end());
  return all;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view text, std::uint16_t port,
                                                     bool v6) {
  std::vector<ListeningSocket> out;
  const std::size_t address_bytes = v6 ? 16 : 4;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const std::string_view slot = next_field(line);
    if (slot.empty() || slot.back() != ':') continue;  // the heading, or no entry
    const std::string_view local = next_field(line);
    next_field(line);  // the remote end
    const std::string_view state = next_field(line);
    next_field(line);
    next_field(line);
    next_field(line);
    const std::string_view uid_text = next_field(line);
    next_field(line);
    const std::string_view inode_text = next_field(line);
    if (state != kListenState) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned char address[16] = {};
    std::uint32_t listening_port = 0;
    ListeningSocket s;
    std::uint64_t uid = 0;
    if (!parse_address(local.substr(0, colon), address, address_bytes) ||
        !parse_number(local.substr(colon + 1), listening_port, 16) ||
        !parse_number(uid_text, uid, 10) || !parse_number(inode_text, s.inode, 10)) {
      continue;
    }
    if (listening_port != port) continue;
    if (!(v6 ? v6_reached(address) : v4_reached(address))) continue;
    s.uid = static_cast<uid_t>(uid);
    out.push_back(s);
  }
  return out;
}

std::optional<std::vector<LoopbackListener>> loopback_listeners(
    std::uint16_t port, const std::vector<pid_t>& first,
    const std::vector<std::string_view>& names) {
  std::optional<std::vector<ListeningSocket>> listed = diagnosed_listeners(port);
  if (!listed) listed = proc_listeners(port);
  if (!listed) return std::nullopt;
  const std::vector<ListeningSocket>& sockets = *listed;

  std::vector<LoopbackListener> out(sockets.size());
  std::vector<std::uint64_t> ours;
  std::vector<std::size_t> ours_at;
  const uid_t me = ::geteuid();
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    out[i].uid = sockets[i].uid;
    if (sockets[i].uid == me) {
      ours.push_back(sockets[i].inode);
      ours_at.push_back(i);
    }
  }
  if (ours.empty()) return out;

  // Only our own sockets are looked for, and only in processes the caller could accept.
  std::vector<std::optional<pid_t>> holder(ours.size());
  for (const pid_t pid : first) {
    if (pid > 0) find_in_process(pid, ours, holder);
  }
  if (!all_found(holder)) {
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_number(std::string_view(e->d_name), pid, 10) || pid <= 0) continue;
        if (std::find(first.begin(), first.end(), pid) != first.end()) continue;
        // Another user's process has no readable link: skipped at the cost of one call.
        std::string exe = read_link("/proc/" + std::string(e->d_name) + "/exe");
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        const std::string_view name = base_name(exe);
        if (exe.empty() || std::find(names.begin(), names.end(), name) == names.end()) continue;
        find_in_process(pid, ours, holder);
        if (all_found(holder)) break;
      }
      ::closedir(proc);
    }
  }
  for (std::size_t j = 0; j < ours.size(); ++j) {
    if (!holder[j]) continue;
    LoopbackListener& l = out[ours_at[j]];
    l.pid = holder[j];
    l.program = peer_program_path(*holder[j]);
  }
  return out;
}

}  // namespace mirq::platform
