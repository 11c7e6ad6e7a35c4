// Threads: any thread. `Terminals` has one mutex, held only to look an entry up, or to prune and
// insert; never across reading /proc or the window list, and never together with another lock.
//
// Which terminal runs each agent session: the relay calls track_session_terminal for every event
// of the hook program, which walks up from the hook's process to the first ancestor that owns a
// main window and remembers that process's id; focus_terminal asks session_terminal_pid.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mirq::engine {
class AppHandle;
}

namespace mirq::relay::terminal {

// Agent session id to the process id of its terminal. Lives for the whole process; never saved.
struct Terminals {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t> table;
};

// At most this many processes are examined per walk: the hook's and up to 11 ancestors.
inline constexpr int kMaxSteps = 12;

// Processes that are never recorded and never walked past (compared in lower case).
bool is_stop_name(std::string_view name);

// One process as the walk sees it.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;                      // lower case
  std::optional<std::uint64_t> started;  // start time; none when unknown
  bool same_user = true;                 // owned by this process's user
};

// Where the walk learns about processes and windows; the desktop's reads /proc and the X display.
class System {
 public:
  virtual ~System() = default;
  virtual std::optional<ProcessInfo> process(std::uint32_t pid) = 0;
  virtual bool alive(std::uint32_t pid) = 0;
  // The ids of processes that own a main window, enumerated once per walk.
  virtual std::unordered_set<std::uint32_t> window_owners() = 0;
};

// /proc and the X display named by $DISPLAY.
System& desktop_system();

// Records the session's terminal unless a live one is recorded already. Never fails: a walk
// that finds nothing leaves the table as it was.
void track_session_terminal(Terminals& terminals, System& system, std::string_view session_id,
                            std::uint32_t pid);
// The relay's call: the application's table (nothing when none is managed) and the desktop
// system.
void track_session_terminal(const engine::AppHandle& app, std::string_view session_id,
                            std::uint32_t pid);

// focus_terminal's lookup: a given, known session gives its process while alive, else none; no
// session, an empty or an unknown one gives the one live entry when exactly one is alive.
std::optional<std::uint32_t> session_terminal_pid(Terminals& terminals, System& system,
                                                  std::optional<std::string_view> session_id);
std::optional<std::uint32_t> session_terminal_pid(const engine::AppHandle& app,
                                                  std::optional<std::string_view> session_id);

}  // namespace mirq::relay::terminal
