// Threads: register_shortcuts() runs on the main thread, where the key grabs then fire. Each press
// starts a thread of its own that runs the clipboard action and logs its outcome; presses are
// neither merged nor queued. wait_for_presses() lets the end of the process wait for them.
//
// The two global shortcuts, Ctrl+Alt+M (mask the clipboard) and Ctrl+Alt+U (unmask it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/engine/app.hpp"
#include "shell/clipboard.hpp"

namespace mirq::shell::shortcuts {

// "hotkey {label}: {n} value(s) handled" or "hotkey {label}: {error}".
std::string outcome_line(std::string_view label, const clipboard::ActionResult& result);

// Grabs both keys, logging "hotkey {} registered" or "hotkey {} not available (another program
// holds it); use the Documents section instead" for each.
void register_shortcuts(const engine::AppHandle& app);

// Waits up to `limit` for the presses still running.
void wait_for_presses(std::chrono::milliseconds limit);

}  // namespace mirq::shell::shortcuts
