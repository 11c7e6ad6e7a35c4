// The rows that act on windows: the shell's bodies, or an error in a host without windows; and
// what the shell reads of their calls.
#include "desktop/commands/commands_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mirq::commands {

namespace {

// Where the row of `command` puts the argument `name`. A body that asks for an argument its row
// does not declare is a fault of this program, not of the page.
std::size_t argument_index(std::string_view command, std::string_view name) {
  for (const WindowRow<HandToShell>& row : WINDOW_ROWS<HandToShell>) {
    if (row.name != command) continue;
    const std::span<const ArgSpec> args = row.args();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].name == name) return i;
    }
  }
  std::fprintf(stderr, "[mirq] window command %.*s has no argument %.*s\n",
               static_cast<int>(command.size()), command.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

}  // namespace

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
const std::string& WindowCall::text(std::string_view name) const {
  return inv_.text(argument_index(inv_.command, name));
}
const std::string* WindowCall::optional_text(std::string_view name) const {
  const std::size_t i = argument_index(inv_.command, name);
  return inv_.present(i) ? &inv_.text(i) : nullptr;
}
bool WindowCall::boolean(std::string_view name) const {
  return inv_.boolean(argument_index(inv_.command, name));
}
double WindowCall::number(std::string_view name) const {
  return inv_.number(argument_index(inv_.command, name));
}

}  // namespace mirq::commands
