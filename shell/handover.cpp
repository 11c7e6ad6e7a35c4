/*
 * Keeps one instance per vault and runtime folder. claim() takes the vault lock, then the runtime
 * lock. When either is held, it sends the encoded request to the holder's socket, and it retries
 * every kConnectRetry while nothing listens there, until quit_wait runs out. Once it holds both
 * locks, it binds the socket, makes a wake pipe, writes the socket path into the vault lock and
 * returns a Server owning all of them. serve() runs State::run on a thread of its own,
 * stop_serving() wakes, joins and unlinks, and the destructor then lets the locks go.
 */
#include "shell/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"
#include "platform/thread.hpp"

namespace mirq::shell::handover {

namespace json = boost::json;
using mirq::platform::Fd;

namespace {

// Connections served at once; a burst beyond it is closed at once.
constexpr std::size_t kMaxPeers = 16;
// The pause between tries while the holder listens on no socket; the locks are tried again after
// each pause.
constexpr std::chrono::milliseconds kConnectRetry{20};

// Fails when the path and its terminating null do not fit sun_path, so the longest usable path is
// one byte shorter than sun_path.
bool socket_address(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

enum class Handed { answered, silent, not_listening };

// One try at the socket of the lock's holder: `answered` when it said "ok" before the deadline,
// `silent` when it took the connection but did not, `not_listening` when nothing answers there.
Handed hand_over(const std::string& path, const std::string& line,
                 mirq::platform::Deadline deadline) {
  sockaddr_un addr{};
  // A path too long for a socket or a failed socket() counts as silent, not not_listening, so
  // claim() reports no_answer at once instead of retrying.
  if (!socket_address(path, addr)) return Handed::silent;
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Handed::silent;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A refused or missing socket is not_listening, the only case claim() retries.
  if (rc != 0) return Handed::not_listening;
  // Another user's socket never gets our command line.
  if (!mirq::platform::peer_is_same_user(fd.get())) return Handed::silent;
  if (mirq::platform::write_all(fd.get(), line + "\n", deadline).status !=
      mirq::platform::IoStatus::ok) {
    return Handed::silent;
  }
  // The answer must be the line "ok" before the same deadline that bounded the write; any other
  // line, an error or a timeout counts as silent.
  mirq::platform::ReadResult answer = mirq::platform::read_line_until(fd.get(), 16, deadline);
  return answer.status == mirq::platform::IoStatus::ok && answer.data == "ok" ? Handed::answered
                                                                               : Handed::silent;
}

}  // namespace

// Each text is made valid UTF-8 first, and to_compact writes no line feed, so the line feed the
// sender appends is the only one, and the server takes it as the request's end.
std::string encode(const Request& request) {
  json::array argv;
  for (const std::string& a : request.argv) argv.emplace_back(mirq::utf8::lossy(a));
  json::object o;
  o["argv"] = std::move(argv);
  o["cwd"] = mirq::utf8::lossy(request.cwd);
  return mirq::json::to_compact(o);
}

// A parse error, a non-object, a missing or mistyped key, or any argv element that is not a string
// rejects the whole line; other keys are ignored.
std::optional<Request> decode(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const json::value* argv = o.if_contains("argv");
  const json::value* cwd = o.if_contains("cwd");
  if (argv == nullptr || !argv->is_array() || cwd == nullptr || !cwd->is_string()) {
    return std::nullopt;
  }
  Request r;
  for (const json::value& a : argv->get_array()) {
    if (!a.is_string()) return std::nullopt;
    r.argv.emplace_back(a.get_string());
  }
  r.cwd = std::string(cwd->get_string());
  return r;
}

// The wake pipe lets stop_serving() interrupt the poll; vault_lock and lock stay held for as long
// as the State lives.
struct Server::State {
  std::string socket_path;
  Fd vault_lock;
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  std::thread thread;

  struct Peer {
    Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
  };

  // Each pass rebuilds the poll set: wake pipe at 0, listener at 1, peer i at i + 2. The timeout
  // is the nearest peer deadline rounded up to whole milliseconds, or none without peers;
  // deadlines 1.2 ms and 500 ms away give a timeout of 2.
  void run(const std::function<void(Request)>& on_request) {
    std::vector<Peer> peers;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read.get(), POLLIN, 0});
      fds.push_back({listener.get(), POLLIN, 0});
      for (const Peer& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const Peer& p : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        const int ms = left < 0 ? 0 : static_cast<int>(left);
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
      const int n = poll(fds.data(), fds.size(), timeout);
      // Any poll error but EINTR ends the thread, and no request is taken after it.
      if (n < 0 && errno != EINTR) return;
      // Any event on the wake pipe ends the loop; the peers' sockets close as `peers` is
      // destroyed.
      if (fds[0].revents != 0) return;  // stopping
      // Peers first: the listener's new ones are appended after the polled ones.
      std::vector<Peer> kept;
      const auto after = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool done = false;
        // fds[i + 2] is peers[i] because `peers` has not changed since the poll set was built.
        if (n > 0 && fds[i + 2].revents != 0) {
          char buf[4096];
          const ssize_t got = read(p.fd.get(), buf, sizeof buf);
          // Peer sockets are non-blocking (accept4 with SOCK_NONBLOCK), so EAGAIN only means
          // waiting for the next pass.
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            // nothing yet
          } else if (got <= 0) {
            done = true;
          } else {
            p.data.append(buf, static_cast<std::size_t>(got));
            const std::size_t nl = p.data.find('\n');
            // Only the first line counts; any bytes after it are ignored, and the connection
            // closes after the answer.
            if (nl != std::string::npos) {
              done = true;
              // "ok" once the request is taken, so the later launch ends after its hand-over.
              if (std::optional<Request> r = decode(std::string_view(p.data).substr(0, nl))) {
                on_request(std::move(*r));
                (void)mirq::platform::write_all(p.fd.get(), "ok\n",
                                                mirq::platform::deadline_in(kWait));
              }
            } else if (p.data.size() > kMaxRequest) {
              done = true;
            }
          }
        }
        // The deadline is checked against the time after the poll, so a peer whose time ran out is
        // dropped even if it sent part of a line in this pass.
        if (!done && after >= p.deadline) done = true;
        if (!done) kept.push_back(std::move(p));
      }
      peers = std::move(kept);
      // Accepted after the filtering, so new peers join the next pass's poll with a fresh kWait
      // deadline.
      if (n > 0 && fds[1].revents != 0) accept_peers(peers);
    }
  }

  // Drains the backlog until accept4 fails. A connection beyond kMaxPeers, or from another user,
  // is closed at once when its Fd leaves scope.
  void accept_peers(std::vector<Peer>& peers) {
    for (;;) {
      Fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) return;
      if (peers.size() >= kMaxPeers || !mirq::platform::peer_is_same_user(fd.get())) continue;
      peers.push_back({std::move(fd), {}, std::chrono::steady_clock::now() + kWait});
    }
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // The socket goes while the lock is still held, so no later launch removes a live one.
  stop_serving();
  state_->lock.reset();
  state_->vault_lock.reset();
}

// A second call does nothing: the thread is no longer joinable and the listener is already reset.
// The single byte only has to wake the poll.
void Server::stop_serving() {
  if (state_->thread.joinable()) {
    const char stop = 1;
    (void)!write(state_->wake_write.get(), &stop, 1);
    state_->thread.join();
  }
  if (state_->listener.valid()) {
    state_->listener.reset();
    // The path is unlinked only while this server still owns the listener.
    unlink(state_->socket_path.c_str());
  }
}

void Server::serve(std::function<void(Request)> on_request) {
  // Does nothing while already serving or after stop_serving(), so serving cannot restart.
  if (state_->thread.joinable() || !state_->listener.valid()) return;
  State* s = state_.get();
  // The thread uses a bare State pointer; it must end before state_ is destroyed, which the
  // destructor's stop_serving() ensures.
  s->thread = std::thread([s, on_request = std::move(on_request)] {
    mirq::platform::set_current_thread_name("mirq-handover");
    s->run(on_request);
  });
}

namespace {

enum class Locked { ours, held, failed };

// An exclusive lock on `path` (made 0600 when missing), kept in `lock`; `error` says why not.
Locked take_lock(const std::string& path, Fd& lock, std::string& error) {
  // O_NOFOLLOW refuses a symlink at the path. Resetting `lock` first closes any earlier
  // descriptor, and with it the lock that descriptor held.
  lock.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    error = "cannot open " + path + ": " + mirq::platform::errno_text(errno);
    return Locked::failed;
  }
  int rc;
  do {
    // LOCK_NB makes this never block; a lock held elsewhere fails with EWOULDBLOCK.
    rc = flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Locked::ours;
  if (errno == EWOULDBLOCK) return Locked::held;
  error = "cannot lock " + path + ": " + mirq::platform::errno_text(errno);
  return Locked::failed;
}

// The socket path the holder of the vault lock wrote into it; none when it wrote no absolute one.
std::optional<std::string> recorded_socket(int lock_fd) {
  // Reads at most sun_path's size from the start; the path is the text before the first line feed.
  char buf[sizeof(sockaddr_un::sun_path)];
  const ssize_t got = pread(lock_fd, buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(got));
  if (const std::size_t nl = path.find('\n'); nl != std::string::npos) path.resize(nl);
  // Empty, relative or null-containing contents give none, and claim() falls back to its own
  // runtime folder's socket.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

Claim claim(const std::string& data_dir, const std::string& runtime_dir, const Request& request,
            std::chrono::milliseconds wait, std::chrono::milliseconds quit_wait) {
  // Computed once, so quit_wait bounds all the retries together, not each one.
  const auto give_up = mirq::platform::deadline_in(quit_wait);
  Claim out;
  const std::string vault_lock_path = mirq::platform::join_path(data_dir, kVaultLockName);
  const std::string lock_path = mirq::platform::join_path(runtime_dir, kLockName);
  const std::string socket_path = mirq::platform::join_path(runtime_dir, kSocketName);
  Fd vault_lock;
  Fd lock;
  for (;;) {
    // The vault's lock first: two instances on one vault would mask with the same counters and
    // drop each other's entries, whichever runtime folder each was given.
    std::optional<std::string> holder;  // where the holder of a lock answers
    switch (take_lock(vault_lock_path, vault_lock, out.error)) {
      case Locked::ours: break;
      // A held vault lock means another instance on this vault; its recorded socket is tried,
      // whatever this launch's runtime folder.
      case Locked::held: holder = recorded_socket(vault_lock.get()).value_or(socket_path); break;
      case Locked::failed: return out;
    }
    // The runtime lock is tried only when the vault lock is ours; the loop breaks only when both
    // are.
    if (!holder) {
      switch (take_lock(lock_path, lock, out.error)) {
        case Locked::ours: break;
        case Locked::held: holder = socket_path; break;
        case Locked::failed: return out;
      }
    }
    if (!holder) break;
    // Both locks are let go before handing over and sleeping, so a quitting holder's release is
    // seen on the next pass.
    vault_lock.reset();
    lock.reset();
    switch (hand_over(*holder, encode(request), mirq::platform::deadline_in(wait))) {
      case Handed::answered: out.outcome = Claim::Outcome::handed_over; return out;
      case Handed::silent: out.outcome = Claim::Outcome::no_answer; return out;
      case Handed::not_listening: break;
    }
    // With quit_wait 10000 ms and 20 ms pauses, there are fewer than 500 passes, fewer still when
    // connecting takes time.
    if (std::chrono::steady_clock::now() + kConnectRetry >= give_up) {
      out.outcome = Claim::Outcome::no_answer;
      return out;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }

  // The lock is ours, so whatever socket stands there is a dead instance's.
  struct stat st {};
  // lstat does not follow a symlink, so only a real socket at the path is removed; anything else
  // stops the launch.
  if (lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      out.error = socket_path + " is not a socket; remove it and start Mirq again";
      return out;
    }
    unlink(socket_path.c_str());
  }
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) {
    out.error = "the path " + socket_path + " is too long for a socket";
    return out;
  }
  auto state = std::make_unique<Server::State>();
  state->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener.valid() ||
      bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(socket_path.c_str(), 0600) != 0 || listen(state->listener.get(), SOMAXCONN) != 0) {
    out.error = "cannot listen on " + socket_path + ": " + mirq::platform::errno_text(errno);
    unlink(socket_path.c_str());
    return out;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = "cannot make a pipe: " + mirq::platform::errno_text(errno);
    unlink(socket_path.c_str());
    return out;
  }
  state->wake_read.reset(pipe_fds[0]);
  state->wake_write.reset(pipe_fds[1]);
  // Where a later launch on this vault finds us, whatever its own runtime folder.
  const std::string recorded = socket_path + "\n";
  // Truncating first keeps a shorter path from leaving bytes of an older, longer one after its
  // line feed.
  if (ftruncate(vault_lock.get(), 0) != 0 ||
      pwrite(vault_lock.get(), recorded.data(), recorded.size(), 0) !=
          static_cast<ssize_t>(recorded.size())) {
    out.error = "cannot write " + vault_lock_path + ": " + mirq::platform::errno_text(errno);
    unlink(socket_path.c_str());
    return out;
  }
  state->socket_path = socket_path;
  state->vault_lock = std::move(vault_lock);
  state->lock = std::move(lock);
  out.outcome = Claim::Outcome::first;
  // Created with new because Server's constructor is private and only claim() is its friend.
  out.server.reset(new Server(std::move(state)));
  return out;
}

}  // namespace mirq::shell::handover
