// The island's own page commands: set_collapsed, set_island_rect, focus_window, reposition,
// island_drag and reset_island_position. Each returns null; none has an error of its own (the
// dispatcher has read and checked the arguments), and without the island window they only
// change the island's state and the settings.
//
// Threads: the main thread (all six are synchronous rows). Each lock (the settings', the drag
// start's, the rectangle's, the polling switch's) is held only to copy or store its values, one
// at a time, and never while a window is touched, a file written or an event emitted.
#pragma once

#include <memory>

#include "desktop/commands/commands.hpp"
#include "desktop/engine/app.hpp"
#include "shell/island.hpp"

namespace mirq::shell::island {

// The bodies, by the command's name (the window shell's table names them).
void set_collapsed(const std::shared_ptr<Island>& island, const commands::WindowCall& call);
void set_island_rect(const std::shared_ptr<Island>& island, const commands::WindowCall& call);
void focus_window(const std::shared_ptr<Island>& island, const commands::WindowCall& call);
void reposition(const std::shared_ptr<Island>& island, const commands::WindowCall& call);
void island_drag(const std::shared_ptr<Island>& island, const commands::WindowCall& call);
void reset_island_position(const std::shared_ptr<Island>& island, const commands::WindowCall& call);

}  // namespace mirq::shell::island
