/*
 * Pairs a non-blocking inotify descriptor with a non-blocking eventfd, so one thread can poll both
 * while another ends its wait. wait only reports which descriptor is readable; read then drains
 * every queued notice into FolderEvent values. A wake written before a wait is held by the eventfd
 * and ends that next wait.
 */
#include "platform/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirq::platform {

std::optional<FolderNotices> FolderNotices::open() {
  Fd notices(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notices.valid()) return std::nullopt;
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return std::nullopt;
  return FolderNotices(std::move(notices), std::move(wake));
}

int FolderNotices::add(const std::string& path, std::uint32_t mask) {
  // IN_ONLYDIR with IN_DONT_FOLLOW makes a link at path fail instead of watching its target.
  return ::inotify_add_watch(notices_.get(), path.c_str(), mask | IN_DONT_FOLLOW | IN_ONLYDIR);
}

void FolderNotices::remove(int watch) { ::inotify_rm_watch(notices_.get(), watch); }

FolderNotices::Wait FolderNotices::wait(std::optional<std::chrono::milliseconds> timeout) {
  const auto until = timeout ? std::chrono::steady_clock::now() + *timeout
                             : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int ms = -1;
    if (timeout) {
      // Rounded up so the wait never ends early: 0.4 ms left polls for 1 ms, not 0; after EINTR
      // only what is left is waited.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd fds[2] = {{notices_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    // The wake is checked first, and reading the eventfd resets its count, so several wake() calls
    // end one wait.
    if (fds[1].revents != 0) {
      eventfd_t value = 0;
      ::eventfd_read(wake_.get(), &value);
      return Wait::woken;
    }
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timeout;
    // poll itself failed (no memory): look again a little later.
    ::usleep(100000);
    return Wait::timeout;
  }
}

std::vector<FolderEvent> FolderNotices::read() {
  std::vector<FolderEvent> out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t got = ::read(notices_.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A negative count here is EAGAIN on the non-blocking descriptor: the queue is empty.
    if (got <= 0) return out;
    // Each record is the header plus e.len bytes of nul-padded name; memcpy avoids unaligned
    // access, and strnlen drops the padding.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      FolderEvent event;
      event.watch = (e.mask & IN_Q_OVERFLOW) != 0 ? -1 : e.wd;
      event.mask = e.mask;
      if (e.len > 0) {
        const char* name = buf + at + sizeof e;
        event.name = std::string(name, ::strnlen(name, e.len));
      }
      out.push_back(std::move(event));
      at += static_cast<ssize_t>(sizeof e + e.len);
    }
  }
}

void FolderNotices::wake() { ::eventfd_write(wake_.get(), 1); }

}  // namespace mirq::platform
