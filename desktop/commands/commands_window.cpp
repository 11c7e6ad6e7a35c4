// The rows that act on windows: the shell's bodies, or an error in a host without windows.
#include "desktop/commands/commands_internal.hpp"

namespace mirq::commands {

CommandResult window_command(const Invocation& inv) {
  if (!inv.ctx.shell) return CommandResult::failure(window_missing_error(inv.command));
  return inv.ctx.shell->run_window_command(inv);
}

}  // namespace mirq::commands
