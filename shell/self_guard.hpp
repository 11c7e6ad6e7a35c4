// What the desktop application does about its own process before and after WebKit starts: no
// inspector port, no core file of the web processes, no end by a stray user signal, and a last
// vault write and log line when the X display goes away.
//
// Threads: the main thread, in the order run_desktop calls them. The display-lost handler runs on
// whichever thread's X connection broke first; it never returns.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::shell::self_guard {

// WebKit opens an unauthenticated inspector on any of these when set in the environment.
inline constexpr std::array<const char*, 3> kInspectorVariables = {
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE"};

// Removes kInspectorVariables from the environment. Before any thread starts: the web processes
// inherit what is left.
void remove_inspector_variables();

// The line `--automation` is refused with when the data or the configuration folder is the
// user's own (MIRQ_DATA_DIR or MIRQ_CONFIG_DIR unset, or reaching a default folder), or when
// Claude Code's settings file (MIRQ_CLAUDE_SETTINGS, else the one below HOME) is the one in the
// password database's home, links followed; none when all three are elsewhere.
std::optional<std::string> automation_refusal();

// The soft core-file limit set to 0, for this process and the web processes it starts.
void forbid_core_files();

// SIGUSR1 and SIGUSR2 no longer end the process: only the ones a thread of this process sends
// to another (WebKit suspends its threads so) reach the handler that was in place. Call once
// WebKit has installed its own.
void ignore_stray_user_signals();

// When the X connection breaks: "display lost: {reason}" in the log, then `before_exit` (the
// vault's last write), then the process ends with status 1. Call after the display is open;
// `before_exit` may be replaced by a later call.
void on_display_lost(std::function<void()> before_exit);

// The reason's text for an X I/O error on the display named `display`: the server `closed` the
// connection, or it broke with `err` as errno.
std::string display_lost_reason(bool closed, int err, std::string_view display);

}  // namespace mirq::shell::self_guard
