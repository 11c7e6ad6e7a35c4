#include "platform/fd.hpp"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirq::platform {

namespace {

// Line reads take small bites: a reply is one short line, and a server should not pull in much
// more than the request it was sent.
constexpr std::size_t kLineChunk = 8192;
constexpr std::size_t kReadChunk = 65536;

enum class Wait { ready, timeout, error };

// Waits until `fd` is ready for `events` or the deadline passes; ready also when the descriptor
// reports hang-up or an error, which the next read or write then tells.
Wait wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      const auto ns =
          left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() : 0;
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    pollfd p{fd, events, 0};
    const int rc = ppoll(&p, 1, timeout, nullptr);
    if (rc > 0) return Wait::ready;
    if (rc == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::error;
  }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// One read appended to `out`, waiting first when a deadline is set or the descriptor is
// non-blocking. Returns the byte count, 0 at end of input, or -1 with `result` filled in.
// Reads go through a buffer on the stack: growing `out` first would zero-fill a whole chunk on
// every call, which costs mirq-hook more than the read itself.
template <std::size_t chunk>
ssize_t read_some(int fd, std::string& out, Deadline deadline, ReadResult& result) {
  bool wait = deadline != kNoDeadline;
  for (;;) {
    if (wait) {
      const Wait w = wait_ready(fd, POLLIN, deadline);
      if (w == Wait::timeout) {
        result.status = IoStatus::timeout;
        return -1;
      }
      if (w == Wait::error) {
        result.status = IoStatus::error;
        result.error = errno;
        return -1;
      }
    }
    char buf[chunk];
    const ssize_t n = read(fd, buf, chunk);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    if (n >= 0) return n;
    const int err = errno;
    if (err == EINTR) continue;
    if (would_block(err)) {
      wait = true;
      continue;
    }
    result.status = IoStatus::error;
    result.error = err;
    return -1;
  }
}

// write_fully and send_fully: one call after another until all is written, retried after
// signals only.
template <bool socket>
IoResult write_loop(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                             : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {IoStatus::error, errno};
    if (n == 0) return {IoStatus::error, EIO};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {IoStatus::ok, 0};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Deadline deadline_in(std::chrono::steady_clock::duration wait) {
  return std::chrono::steady_clock::now() + wait;
}

IoResult write_all(int fd, std::string_view data, Deadline deadline) {
  bool socket = true;  // until send says otherwise
  bool wait = deadline != kNoDeadline;
  while (!data.empty()) {
    if (wait) {
      const Wait w = wait_ready(fd, POLLOUT, deadline);
      if (w == Wait::timeout) return {IoStatus::timeout, 0};
      if (w == Wait::error) return {IoStatus::error, errno};
    }
    ssize_t n;
    if (socket) {
      const int flags = MSG_NOSIGNAL | (deadline != kNoDeadline ? MSG_DONTWAIT : 0);
      n = send(fd, data.data(), data.size(), flags);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = write(fd, data.data(), data.size());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      wait = true;
      continue;
    }
    if (n < 0) return {IoStatus::error, errno};
    if (n == 0) return {IoStatus::error, EIO};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {IoStatus::ok, 0};
}

ReadResult read_all(int fd, std::size_t limit, Deadline deadline) {
  ReadResult result;
  for (;;) {
    const ssize_t n = read_some<kReadChunk>(fd, result.data, deadline, result);
    if (n < 0) return result;
    if (n == 0) {
      result.status = IoStatus::ok;
      return result;
    }
    if (result.data.size() > limit) {
      result.status = IoStatus::too_long;
      return result;
    }
  }
}

ReadResult read_line_until(int fd, std::size_t limit, Deadline deadline) {
  ReadResult result;
  for (;;) {
    const std::size_t searched = result.data.size();
    const ssize_t n = read_some<kLineChunk>(fd, result.data, deadline, result);
    if (n < 0) return result;
    if (n == 0) {
      result.status = IoStatus::eof;
      return result;
    }
    const std::size_t end = result.data.find('\n', searched);
    if (end != std::string::npos) {
      result.data.resize(end);
      result.status = end <= limit ? IoStatus::ok : IoStatus::too_long;
      return result;
    }
    if (result.data.size() > limit) {
      result.status = IoStatus::too_long;
      return result;
    }
  }
}

IoResult write_fully(int fd, std::string_view data) { return write_loop<false>(fd, data); }

IoResult send_fully(int fd, std::string_view data) { return write_loop<true>(fd, data); }

ReadCount read_once(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0) return {IoStatus::ok, 0, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::eof, 0, 0};
    if (errno != EINTR) return {IoStatus::error, errno, 0};
  }
}

ReadCount read_exact(int fd, char* buf, std::size_t size) {
  ReadCount out{IoStatus::ok, 0, 0};
  while (out.count < size) {
    const ReadCount r = read_once(fd, buf + out.count, size - out.count);
    if (r.status != IoStatus::ok) {
      out.status = r.status;
      out.error = r.error;
      return out;
    }
    out.count += r.count;
  }
  return out;
}

IoResult copy_all(int from, int to) {
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return {IoStatus::ok, 0};
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return {IoStatus::error, errno};
    break;  // a source sendfile cannot read: copy through a buffer
  }
  char buf[kReadChunk];
  for (;;) {
    const ReadCount r = read_once(from, buf, sizeof buf);
    if (r.status == IoStatus::eof) return {IoStatus::ok, 0};
    if (r.status != IoStatus::ok) return {IoStatus::error, r.error};
    const IoResult w = write_fully(to, std::string_view(buf, r.count));
    if (w.status != IoStatus::ok) return w;
  }
}

}  // namespace mirq::platform
