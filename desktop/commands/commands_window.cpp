// The rows that act on windows: the shell's bodies, or an error in a host without windows; and
// what the shell reads of their calls.
#include "desktop/commands/commands_internal.hpp"

namespace mirq::commands {

CommandResult window_command(const Invocation& inv) {
  if (!inv.ctx.shell) return CommandResult::failure(window_missing_error(inv.command));
  return inv.ctx.shell->run_window_command(WindowCall(inv));
}

std::string_view WindowCall::command() const { return inv_.command; }
const CommandContext& WindowCall::ctx() const { return inv_.ctx; }
Shared& WindowCall::shared() const { return *inv_.shared; }
const std::shared_ptr<relay::terminal::Terminals>& WindowCall::terminals() const {
  return inv_.terminals;
}
bool WindowCall::present(std::size_t i) const { return inv_.present(i); }
const std::string& WindowCall::text(std::size_t i) const { return inv_.text(i); }
bool WindowCall::boolean(std::size_t i) const { return inv_.boolean(i); }
double WindowCall::number(std::size_t i) const { return inv_.number(i); }

}  // namespace mirq::commands
