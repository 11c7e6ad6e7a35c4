// The file commands: sanitising a dropped file and the island's file intake.
#include "desktop/commands_internal.hpp"

namespace mirq_lib::commands {

CommandResult sanitize_file(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult ingest_file(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

}  // namespace mirq_lib::commands
