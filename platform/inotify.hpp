// Change notices for folders (inotify): a descriptor with its watches, the notices read from it,
// and a wake-up another thread uses to end a wait.
//
// Threads: one thread waits and reads; wake() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace mirq::platform {

struct FolderEvent {
  int watch = -1;      // the watch it came from; -1 when the kernel's queue overflowed
  std::uint32_t mask = 0;
  std::string name;    // the entry in the watched folder; empty for the folder itself
};

class FolderNotices {
 public:
  // Nothing when the system gives no inotify or eventfd descriptor (errno tells why).
  static std::optional<FolderNotices> open();

  // Watches the folder at `path` (no link followed) for `mask` (IN_* bits); the watch's number,
  // which is the same for a folder already watched, or -1 with errno.
  int add(const std::string& path, std::uint32_t mask);
  void remove(int watch);

  enum class Wait { ready, timeout, woken };
  // Until a notice is there, `timeout` passed (none: no limit) or wake() was called.
  Wait wait(std::optional<std::chrono::milliseconds> timeout);
  // The notices queued now; nothing when none is.
  std::vector<FolderEvent> read();
  // Ends the current or the next wait with `woken`.
  void wake();

 private:
  FolderNotices(Fd notices, Fd wake) : notices_(std::move(notices)), wake_(std::move(wake)) {}
  Fd notices_;
  Fd wake_;
};

}  // namespace mirq::platform
