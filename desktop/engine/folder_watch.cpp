/*
 * Turns inotify notices into debounced calls of a check. start() arms the watches and then starts
 * a thread that runs run(). run() blocks until a notice arrives. settle() keeps extending a quiet
 * window while notices that matter keep coming. checks() then calls the check up to a fixed number
 * of rounds, re-arming around each call. watches_ maps each watch descriptor to the entries that
 * matter; after start only the thread touches it. stopping_, set under mutex_, together with
 * notices_.wake(), is how stop() ends every wait.
 */
#include "desktop/engine/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "platform/thread.hpp"

namespace mirq::engine::folder_watch {
namespace {

// Everything that changes what an entry holds, its mode or where it stands.
constexpr std::uint32_t kMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// A lone "/" is kept, so "/a//" becomes "/a" and "/" stays "/"; the keys in arm() then match
// however the caller wrote the path.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Both "/a" (slash at index 0) and a path without a slash give "/", so the upward walk in arm()
// always ends at the root.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat makes a symlink to a folder count as not a folder, so arm() waits for the link's name in
// its parent instead of watching through it.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FolderWatch::FolderWatch(platform::FolderNotices notices, std::vector<Watched> watched,
                         std::function<Outcome()> check, Timing timing)
    : notices_(std::move(notices)),
      watched_(std::move(watched)),
      check_(std::move(check)),
      timing_(timing) {}

std::unique_ptr<FolderWatch> FolderWatch::start(std::string thread_name,
                                                std::vector<Watched> watched,
                                                std::function<Outcome()> check, Timing timing) {
  std::optional<platform::FolderNotices> notices = platform::FolderNotices::open();
  if (!notices) return nullptr;
  std::unique_ptr<FolderWatch> watch(
      new FolderWatch(std::move(*notices), std::move(watched), std::move(check), timing));
  // Armed before start() returns: a change right after it is seen.
  watch->arm();
  // If the thread cannot be created, the watch is destroyed on return; thread_ was never started,
  // so stop() in the destructor only sets the flag and wakes the notices.
  try {
    watch->thread_ = std::thread(
        [w = watch.get(), name = std::move(thread_name)] { w->run(name); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watch;
}

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  notices_.wake();
  // The join is skipped on the watch thread itself, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Rebuilds the whole watch set from watched_ on every call. Example: watching /a/b/c when only /a
// exists walks up from c to b and registers the name "b" on /a.
void FolderWatch::arm() {
  std::map<std::string, Interest> wanted;
  for (const Watched& w : watched_) {
    const std::string folder = without_trailing_slashes(w.folder);
    if (is_folder(folder)) {
      Interest& in = wanted[folder];
      // Several Watched entries for one folder are merged rather than overwritten, and any entry
      // with empty names turns on all.
      in.all = in.all || w.names.empty();
      in.names.insert(w.names.begin(), w.names.end());
      // The folder's own name is watched in its parent, so its removal or replacement shows up as
      // an event there.
      if (folder != "/") wanted[parent_of(folder)].names.insert(name_of(folder));
      continue;
    }
    // Missing, or something else in its place: wait in the nearest folder above that exists.
    std::string child = folder;
    std::string above = parent_of(child);
    while (above != "/" && !is_folder(above)) {
      child = above;
      above = parent_of(child);
    }
    wanted[above].names.insert(name_of(child));
  }
  std::map<int, Interest> now;
  for (auto& [path, interest] : wanted) {
    const int wd = notices_.add(path, kMask);
    // A folder whose watch cannot be added goes unwatched until the next arm().
    if (wd < 0) continue;
    Interest& in = now[wd];
    in.all = in.all || interest.all;
    in.names.merge(interest.names);
  }
  // Watches from the previous arming that are absent from the new set are removed, so a folder
  // that is now gone or replaced stops producing notices.
  for (const auto& [wd, interest] : watches_) {
    if (!now.contains(wd)) notices_.remove(wd);
  }
  watches_ = std::move(now);
}

bool FolderWatch::concerns(const std::vector<platform::FolderEvent>& events) const {
  for (const platform::FolderEvent& e : events) {
    // A negative watch (as inotify reports a queue overflow) or IN_IGNORED (a watch the kernel
    // dropped) means notices may have been lost, so this always counts.
    if (e.watch < 0 || (e.mask & IN_IGNORED) != 0) return true;
    const auto found = watches_.find(e.watch);
    if (found == watches_.end()) continue;
    // An event without a name is about the watched folder itself, such as its mode or its
    // deletion.
    if (e.name.empty() || found->second.all || found->second.names.contains(e.name)) return true;
  }
  return false;
}

// Each notice that matters moves the end to `settle` after it, but never past `longest` after the
// start. With 150 and 1000 ms, notices every 100 ms end the wait at 1000 ms; a single notice ends
// it after 150 ms.
bool FolderWatch::settle() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point last = began;
  for (;;) {
    const Clock::time_point until = std::min(last + timing_.settle, began + timing_.longest);
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    const platform::FolderNotices::Wait w =
        notices_.wait(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return false;
    }
    // Notices that do not matter are still read, so they are consumed without extending the
    // window.
    if (w == platform::FolderNotices::Wait::ready && concerns(notices_.read())) {
      last = Clock::now();
    }
  }
}

void FolderWatch::checks() {
  for (int round = 0; round < timing_.rounds; ++round) {
    // Arming before the check covers the current layout; arming after it catches folders that the
    // check's own writes created or replaced.
    arm();
    const Outcome outcome = check_();
    arm();
    if (outcome == Outcome::quiet) return;
    // What the check's own writes caused; the next round looks at the files themselves.
    notices_.read();
    // On failure the loop waits for an outside change; if every round wrote, the loop simply ends
    // after `rounds` checks.
    if (outcome == Outcome::failed) return;
  }
}

void FolderWatch::run(const std::string& thread_name) {
  platform::set_current_thread_name(thread_name);
  for (;;) {
    const platform::FolderNotices::Wait w = notices_.wait(std::nullopt);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
    }
    // A wake, or notices that do not matter, loop back to waiting.
    if (w != platform::FolderNotices::Wait::ready || !concerns(notices_.read())) continue;
    // False means stop() was called during the quiet window.
    if (!settle()) return;
    checks();
  }
}

}  // namespace mirq::engine::folder_watch
