// File descriptors for the console programs and the relay: one owner that closes the descriptor
// once, and whole reads and writes that retry after signals and give up at a deadline. A peer that
// went away is an error value, never SIGPIPE: sockets are written with MSG_NOSIGNAL, and a program
// that writes to pipes ignores SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace mirq::platform {

// Owns one descriptor; -1 is none. Moving hands the descriptor on, so exactly one owner closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes what is held (once; close is not retried, Linux frees the number even on EINTR).
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Points on the steady clock; kNoDeadline waits as long as the peer takes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Deadline from now.
Deadline deadline_in(std::chrono::steady_clock::duration wait);

enum class IoStatus {
  ok,
  eof,       // the peer closed (or end of file) before the line feed came
  timeout,   // the deadline passed
  too_long,  // more than the limit came
  error,     // a failed call; `error` holds its errno (EPIPE: the peer went away)
};

struct IoResult {
  IoStatus status = IoStatus::error;
  int error = 0;
};

// Writes all of `data`. Sockets use MSG_NOSIGNAL; other descriptors plain write. The deadline is
// kept exactly on sockets and non-blocking descriptors; a blocking pipe write may outlast it.
IoResult write_all(int fd, std::string_view data, Deadline deadline);

struct ReadResult {
  IoStatus status = IoStatus::error;  // ok once end of input came within the limit
  int error = 0;
  std::string data;  // everything read, also when the read failed or stopped early
};

// Reads to end of input. More than `limit` bytes end the read with too_long.
ReadResult read_all(int fd, std::size_t limit, Deadline deadline);

// Reads one line: status ok and `data` the line without its line feed once a line feed comes
// within the first `limit` + 1 bytes. Otherwise `data` holds what was read (cut at a line feed
// that came too late). Reads go in chunks, so bytes after the line feed are read and dropped:
// meant for one request or one answer per connection.
ReadResult read_line_until(int fd, std::size_t limit, Deadline deadline);

}  // namespace mirq::platform
