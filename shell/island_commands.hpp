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
#include <optional>

#include "desktop/commands/commands_internal.hpp"
#include "shell/island.hpp"

namespace mirq::shell::island {

// The command's answer when `inv` names one of the six; none for any other row.
std::optional<commands::CommandResult> run_island_command(const std::shared_ptr<Island>& island,
                                                          const commands::Invocation& inv);

// Writes the settings with the island's new offset, logs "could not save the island's place: {}"
// when that fails, and emits "settings-changed" with them either way.
void save_offset(const engine::AppHandle& app, const stores::settings::Settings& settings);

}  // namespace mirq::shell::island
