// Threads: run_desktop() is the main thread's whole life: it becomes the GTK main thread and
// returns once the main loop has ended and the services have stopped.
//
// The desktop application mirq: the X display, one instance per vault, the services' load, the
// tray, the two windows, the services' start with the shortcuts, the pages, the main loop, and
// the stop that flushes the vault.
#pragma once

#include "shell/sidecars.hpp"

namespace mirq::shell::app {

// The exit status: 0 after Quit, quit_app or SIGTERM, SIGINT, SIGHUP, and for a second launch
// that handed over; 1 when Mirq cannot start (or a running one did not answer) and when the X
// display was lost ("display lost: {reason}" in the log); 2 for a refused `--automation`; 101
// when the built-in configuration cannot be used.
//
// `--automation` lets WebKitWebDriver drive the two views (the desktop tests); it is off unless
// given. MIRQ_BENCH_FIRST_FRAME (the unix time in nanoseconds at which the program was started,
// or any other text for the time run_desktop began) prints "first frame: {ms} ms" when the island
// draws after its page loaded. `--automation` is refused with status 2 on the user's own data or
// configuration folder. `built` names the sibling programs it may install.
int run_desktop(int argc, char** argv, const sidecars::BuiltPrograms& built);

}  // namespace mirq::shell::app
