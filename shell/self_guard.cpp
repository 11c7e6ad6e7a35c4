#include "shell/self_guard.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

// Last: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>

namespace mirq::shell::self_guard {
namespace {

// The handlers in place before ours, by signal: SIGUSR1 at 0, SIGUSR2 at 1.
struct sigaction previous[2];

int slot_of(int sig) { return sig == SIGUSR1 ? 0 : 1; }

void on_user_signal(int sig, siginfo_t* info, void* context) {
  // tgkill from a thread of ours gives SI_TKILL with our pid; the kernel lets no other process
  // send a signal that looks so.
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) return;
  const struct sigaction& before = previous[slot_of(sig)];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  }
}

std::mutex before_exit_mutex;
std::function<void()> before_exit_fn;
std::atomic<bool> display_gone{false};

int on_io_error(Display* display) {
  const int err = errno;
  // A second broken connection (another thread's) waits for the first to end the process.
  if (display_gone.exchange(true)) {
    for (;;) ::pause();
  }
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  // Xlib's errno is whatever its transport saw last; the socket itself tells a closed connection
  // (a killed client, a server that ended) from a broken one.
  bool closed = false;
  if (display != nullptr) {
    char byte = 0;
    closed = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  stores::applog::append_app_log("display lost: " +
                                 display_lost_reason(closed, err, name != nullptr ? name : ""));
  std::function<void()> last;
  {
    std::lock_guard lock(before_exit_mutex);
    last = before_exit_fn;
  }
  if (last) last();
  // Xlib ends the process itself if this returns; the exit handlers of GTK and WebKit would run
  // on a dead display.
  ::_exit(1);
}

}  // namespace

void remove_inspector_variables() {
  for (const char* name : kInspectorVariables) ::unsetenv(name);
}

std::optional<std::string> automation_refusal() {
  std::string line;
  if (!stores::folders::is_dev_run()) {
    line =
        "mirq --automation runs only on folders of its own: set MIRQ_DATA_DIR and "
        "MIRQ_CONFIG_DIR to folders that are not the user's Mirq folders";
  }
  // The installer rewrites Claude Code's settings at the path HOME gives: through an inspector
  // open to every local user, that must not be the user's own file.
  const std::optional<std::string> home = mirq::platform::account_home_dir();
  const std::optional<std::string> settings = stores::folders::claude_settings_path();
  const std::string own_settings =
      home ? mirq::platform::join_path(mirq::platform::join_path(*home, ".claude"), "settings.json")
           : std::string();
  if (!home || !settings || mirq::platform::same_place(*settings, own_settings)) {
    line += line.empty() ? "mirq --automation runs only away from the user's home: set"
                         : "; and set";
    line += " HOME (or MIRQ_CLAUDE_SETTINGS) so that Claude Code's settings file is not ";
    line += home ? own_settings : std::string("the user's own");
  }
  if (line.empty()) return std::nullopt;
  return line;
}

void forbid_core_files() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) limit.rlim_max = 0;
  limit.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &limit);
}

void ignore_stray_user_signals() {
  for (int sig : {SIGUSR1, SIGUSR2}) {
    struct sigaction mine {};
    struct sigaction& before = previous[slot_of(sig)];
    if (::sigaction(sig, nullptr, &before) != 0) {
      before = {};
      before.sa_handler = SIG_DFL;
    }
    mine.sa_sigaction = on_user_signal;
    mine.sa_mask = before.sa_mask;
    mine.sa_flags = (before.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    ::sigaction(sig, &mine, nullptr);
  }
}

void on_display_lost(std::function<void()> before_exit) {
  {
    std::lock_guard lock(before_exit_mutex);
    before_exit_fn = std::move(before_exit);
  }
  XSetIOErrorHandler(on_io_error);
}

std::string display_lost_reason(bool closed, int err, std::string_view display) {
  const std::string where =
      display.empty() ? std::string("the X server") : "the X server " + std::string(display);
  if (closed) return where + " closed the connection";
  return "the connection to " + where + " broke (" + mirq::platform::errno_text(err) + ")";
}

}  // namespace mirq::shell::self_guard
