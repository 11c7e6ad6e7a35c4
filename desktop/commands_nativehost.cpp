// The native-host registration commands.
#include "desktop/commands_internal.hpp"

namespace mirq_lib::commands {

// Always fails with a message naming the invoked command; no argument is read.
CommandResult native_host_status(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

// Gives the same answer as native_host_status, built from inv.command.
CommandResult native_host_set(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

}  // namespace mirq_lib::commands
