#include "shell/self_guard.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "desktop/stores/applog.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

// Last: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>

namespace mirq::shell::self_guard {
namespace {

namespace fs = std::filesystem;

// `path` with its links resolved as far as it exists; the rest as written, normalised.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool names_a_default(const char* variable, const std::vector<std::string>& defaults) {
  const std::optional<std::string> given = mirq::platform::absolute_path_from_env(variable);
  if (!given) return true;
  const std::string mine = resolved(*given);
  for (const std::string& d : defaults) {
    if (resolved(d) == mine) return true;
  }
  return false;
}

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
  if (names_a_default("MIRQ_DATA_DIR", mirq::platform::default_data_dirs()) ||
      names_a_default("MIRQ_CONFIG_DIR", mirq::platform::default_config_dirs())) {
    return std::string(
        "mirq --automation runs only on folders of its own: set MIRQ_DATA_DIR and "
        "MIRQ_CONFIG_DIR to folders that are not the user's Mirq folders");
  }
  return std::nullopt;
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
