/*
 * Records which terminal process hosts each agent session, and looks that process up later.
 * track_session_terminal first checks the shared table under its mutex and returns when the
 * recorded terminal is still alive. Otherwise it reads the window owners once and walks up the
 * parent chain from the hook's process through System. The walk stops at a process of another
 * user, a stop name, a reused or self parent id, or after kMaxSteps processes, and it records the
 * first process that owns a window. The lock is dropped between the lookup and the insert, so two
 * walks for one session can both run; the later write wins.
 */
#include "desktop/relay/terminal.hpp"

#include <unistd.h>

#include <array>
#include <memory>

#include "core/ascii.hpp"
#include "desktop/engine/app.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"

namespace mirq::relay::terminal {
namespace {

// The session managers, display servers and desktop shells of Linux desktops: their windows
// (the desktop, panels) are not terminals, and past them lie only system services.
constexpr std::array<std::string_view, 10> kStopNames = {
    "systemd",     "init",        "sshd",     "login", "xorg",
    "gnome-shell", "plasmashell", "kwin_x11", "xfwm4", "xfdesktop",
};

class ProcSystem final : public System {
 public:
  std::optional<ProcessInfo> process(std::uint32_t pid) override {
    const std::optional<mirq::platform::ProcessStat> stat = mirq::platform::read_process_stat(pid);
    if (!stat) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.ppid = stat->ppid;
    info.started = stat->start_time;
    const std::optional<uid_t> owner = mirq::platform::process_owner(pid);
    // An owner that cannot be read counts as another user, so the walk stops there.
    info.same_user = owner && *owner == ::geteuid();
    // Lower case so that is_stop_name and ProcessInfo's rule both hold.
    info.name = mirq::ascii::lower(mirq::platform::process_name(pid));
    return info;
  }
  bool alive(std::uint32_t pid) override { return mirq::platform::process_alive(pid); }
  std::unordered_set<std::uint32_t> window_owners() override {
    return mirq::platform::x11_window_owner_pids();
  }
};

}  // namespace

bool is_stop_name(std::string_view name) {
  const std::string lower = mirq::ascii::lower(name);
  for (std::string_view stop : kStopNames) {
    if (lower == stop) return true;
  }
  return false;
}

System& desktop_system() {
  // A function-local static is built once, on the first call, and the language makes that first
  // construction race-free.
  static ProcSystem system;
  return system;
}

void track_session_terminal(Terminals& terminals, System& system, std::string_view session_id,
                            std::uint32_t pid) {
  if (session_id.empty()) return;
  const std::string session(session_id);
  std::optional<std::uint32_t> recorded;
  {
    std::lock_guard lock(terminals.mutex);
    if (auto it = terminals.table.find(session); it != terminals.table.end()) {
      recorded = it->second;
    }
  }
  // A recorded terminal that has died is walked again and replaced.
  if (recorded && system.alive(*recorded)) return;

  const std::unordered_set<std::uint32_t> owners = system.window_owners();
  // With no window owners (no X display reachable, say) nothing could ever match, so the walk is
  // skipped.
  if (owners.empty()) return;

  // A pid of 0 means unknown, so the loop never runs.
  std::optional<ProcessInfo> current = pid == 0 ? std::nullopt : system.process(pid);
  for (int step = 1; current; ++step) {
    // A process of another user is not ours to walk through (nor to bring to the front).
    if (!current->same_user) return;
    std::uint32_t next = current->ppid;
    std::optional<ProcessInfo> parent = next == 0 ? std::nullopt : system.process(next);
    // A parent younger than its child holds a reused id: the real parent is gone.
    if (parent && current->started && parent->started && *current->started < *parent->started) {
      next = 0;
      parent.reset();
    }
    // Checked before the window test, so a desktop shell's own window is never recorded as a
    // terminal.
    if (is_stop_name(current->name)) return;
    if (owners.contains(current->pid)) {
      std::lock_guard lock(terminals.mutex);
      // Dead entries are pruned on each insert, so the table does not grow with sessions whose
      // terminals have closed.
      std::erase_if(terminals.table,
                    [&](const auto& entry) { return !system.alive(entry.second); });
      terminals.table[session] = current->pid;
      return;
    }
    // step counts the processes examined: 1 is the hook's own, so with kMaxSteps 12 at most 11
    // ancestors follow.
    if (next == current->pid || next == 0 || step >= kMaxSteps) return;
    current = std::move(parent);
  }
}

void track_session_terminal(const engine::AppHandle& app, std::string_view session_id,
                            std::uint32_t pid) {
  const std::shared_ptr<Terminals> terminals = app.terminals();
  if (!terminals) return;
  track_session_terminal(*terminals, desktop_system(), session_id, pid);
}

std::optional<std::uint32_t> session_terminal_pid(Terminals& terminals, System& system,
                                                  std::optional<std::string_view> session_id) {
  // The lock stays held across the alive() calls below.
  std::lock_guard lock(terminals.mutex);
  if (session_id && !session_id->empty()) {
    if (auto it = terminals.table.find(std::string(*session_id)); it != terminals.table.end()) {
      if (system.alive(it->second)) return it->second;
      // A known session whose terminal died gives none and does not fall back to the table's only
      // live entry.
      return std::nullopt;
    }
  }
  // Example: with two live entries the answer is none, since either could be meant; with one live
  // and one dead entry, the live one is returned.
  std::optional<std::uint32_t> only;
  for (const auto& [id, terminal_pid] : terminals.table) {
    if (!system.alive(terminal_pid)) continue;
    if (only) return std::nullopt;
    only = terminal_pid;
  }
  return only;
}

std::optional<std::uint32_t> session_terminal_pid(const engine::AppHandle& app,
                                                  std::optional<std::string_view> session_id) {
  const std::shared_ptr<Terminals> terminals = app.terminals();
  if (!terminals) return std::nullopt;
  return session_terminal_pid(*terminals, desktop_system(), session_id);
}

}  // namespace mirq::relay::terminal
