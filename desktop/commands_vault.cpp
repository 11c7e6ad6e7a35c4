// The vault, secret and local-model test commands.
#include "desktop/commands_internal.hpp"

namespace mirq_lib::commands {

// Fails every time and names the invoked command in the message; nothing is probed and no argument
// is read.
CommandResult localai_test(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

// Each vault command in this file answers the same way: a failure naming the command, with no
// access to the vault.
CommandResult vault_list(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult vault_add(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult vault_forget(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult vault_clear(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

// The answer is the same failure as the other commands, so no stored value is returned through
// this command.
CommandResult vault_reveal(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult vault_insights(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult vault_copy(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

// The secret commands also always fail, so a caller gets an error string rather than a presence
// flag.
CommandResult secret_present(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

CommandResult secret_set(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

// No secret is removed; the call only builds the failure message from inv.command.
CommandResult secret_clear(const Invocation& inv) {
  return CommandResult::failure("The command " + std::string(inv.command) +
                                " is not available yet.");
}

}  // namespace mirq_lib::commands
