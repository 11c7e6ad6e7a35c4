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

// Writes all of `data` in the descriptor's own mode, with no deadline and no wait of its own:
// retried after signals only, so a descriptor that would block (non-blocking, or a socket past its
// SO_SNDTIMEO) ends the write with that errno (EAGAIN); a write that takes nothing is EIO.
// write_fully is for files and pipes (plain write); send_fully for sockets (MSG_NOSIGNAL).
IoResult write_fully(int fd, std::string_view data);
IoResult send_fully(int fd, std::string_view data);

struct ReadCount {
  IoStatus status = IoStatus::error;  // ok: `count` bytes came; eof: the input ended first
  int error = 0;
  std::size_t count = 0;  // the bytes read, also when the read failed or ended early
};

// One read of at most `size` bytes into `buf`, in the descriptor's own mode: retried after
// signals only (a descriptor that would block ends it with EAGAIN). ok with the count (more than
// 0), eof at end of input (count 0), or error.
ReadCount read_once(int fd, char* buf, std::size_t size);

// Reads until `size` bytes came (ok) or the input ended (eof, `count` tells how many came), in
// the descriptor's own mode like read_once.
ReadCount read_exact(int fd, char* buf, std::size_t size);

// Copies `from` (from its position) to its end into `to`: sendfile while the source allows it,
// else through a buffer with read_once and write_fully. ok, or error with the errno of the first
// failure.
IoResult copy_all(int from, int to);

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
