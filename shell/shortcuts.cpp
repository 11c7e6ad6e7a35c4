#include "shell/shortcuts.hpp"

#include <keybinder.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/stores/applog.hpp"

namespace mirq::shell::shortcuts {

namespace {

using Action = clipboard::ActionResult (*)(const engine::AppHandle&);

struct Shortcut {
  const char* accelerator;  // as keybinder spells it
  std::string_view label;   // as the log names it
  Action action;
};

// clang-format off
constexpr Shortcut SHORTCUTS[] = {
    {"<Ctrl><Alt>M", "Ctrl+Alt+M", clipboard::mask_clipboard},
    {"<Ctrl><Alt>U", "Ctrl+Alt+U", clipboard::unmask_clipboard},
};
// clang-format on

struct Binding {
  const Shortcut* shortcut;
  engine::AppHandle app;
};

std::mutex running_mutex;
std::condition_variable running_done;
int running = 0;

void run_press(const Binding& b) {
  const clipboard::ActionResult result = b.shortcut->action(b.app);
  stores::applog::append_app_log(outcome_line(b.shortcut->label, result));
  std::lock_guard lock(running_mutex);
  if (--running == 0) running_done.notify_all();
}

// keybinder calls this on the main thread for the press only.
void on_press(const char*, void* data) {
  const Binding& b = *static_cast<const Binding*>(data);
  {
    std::lock_guard lock(running_mutex);
    ++running;
  }
  std::thread([b] { run_press(b); }).detach();
}

}  // namespace

std::string outcome_line(std::string_view label, const clipboard::ActionResult& result) {
  std::string line = "hotkey " + std::string(label) + ": ";
  if (!result.count) return line + result.error;
  return line + std::to_string(*result.count) + (*result.count == 1 ? " value" : " values") +
         " handled";
}

void register_shortcuts(const engine::AppHandle& app) {
  keybinder_init();
  for (const Shortcut& s : SHORTCUTS) {
    // Lives as long as the grab, which is the life of the process.
    auto* binding = new Binding{&s, app};
    const std::string label(s.label);
    if (keybinder_bind(s.accelerator, on_press, binding)) {
      stores::applog::append_app_log("hotkey " + label + " registered");
    } else {
      delete binding;
      // keybinder gives no reason; a grab fails when another program holds the keys.
      stores::applog::append_app_log("hotkey " + label +
                                     " not available (another program holds it); use the "
                                     "Documents section instead");
    }
  }
}

void wait_for_presses(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mutex);
  running_done.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace mirq::shell::shortcuts
