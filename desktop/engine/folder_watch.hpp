// Watches a few folders and the entries in them that matter, and runs a check once a burst of
// changes has settled: a file replaced by tar, a mode changed by chmod, a settings file saved by
// an editor. Each folder's own entry in its parent is watched too, so that a folder removed or
// replaced by another is seen and watched again; a folder that does not exist is waited for in
// the nearest folder above it that does.
//
// The check's own writes must not start it again and again: after a check that wrote, the
// notices its writes caused are dropped and the check runs once more to see that all is well
// (a change made meanwhile by someone else is found by that run, not by its notice).
//
// Threads: one thread of its own runs the check; start() and stop() from any other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/inotify.hpp"

namespace mirq::engine::folder_watch {

struct Watched {
  std::string folder;              // an absolute path
  std::vector<std::string> names;  // the entries that matter; empty: every entry
};

// What a check did.
enum class Outcome {
  quiet,   // nothing was wrong: it wrote nothing
  wrote,   // it put something right: look again once its own notices are dropped
  failed,  // it could not put it right: wait for the next change
};

struct Timing {
  std::chrono::milliseconds settle{150};    // a burst ends after this long without a notice
  std::chrono::milliseconds longest{1000};  // a check runs at least this often in a stream
  int rounds = 4;                           // checks in a row after one burst, at most
};

class FolderWatch {
 public:
  // Nothing when inotify or the thread cannot be had. The check runs only after changes, never
  // at the start.
  static std::unique_ptr<FolderWatch> start(std::string thread_name, std::vector<Watched> watched,
                                            std::function<Outcome()> check, Timing timing = {});
  ~FolderWatch();  // stop()
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Ends the thread after a check that runs; joins it. Never from the check itself.
  void stop();

 private:
  FolderWatch(platform::FolderNotices notices, std::vector<Watched> watched,
              std::function<Outcome()> check, Timing timing);
  void run(const std::string& thread_name);
  void arm();
  bool concerns(const std::vector<platform::FolderEvent>& events) const;
  // Until `settle` passes without a notice that matters; false when stopped.
  bool settle();
  void checks();

  // Per watch: the entries that matter; `all` for a watched folder itself.
  struct Interest {
    bool all = false;
    std::set<std::string> names;
  };

  platform::FolderNotices notices_;
  const std::vector<Watched> watched_;
  const std::function<Outcome()> check_;
  const Timing timing_;
  std::map<int, Interest> watches_;  // the thread's own
  std::mutex mutex_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirq::engine::folder_watch
