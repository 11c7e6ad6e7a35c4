// mirq: the desktop application.
#include <optional>
#include <string_view>

#include "platform/cli.hpp"
#include "shell/app.hpp"
#include "shell/built_programs.hpp"

namespace {

// The text printed for help: what the program does, how it is run and which environment variables
// it reads.
constexpr std::string_view kUsage =
    "mirq: Mirq's desktop application. It masks the secrets and personal data that Claude Code\n"
    "sends to the model, judges every tool call Claude Code makes under your policy, and shows\n"
    "what it does on a small island at the top of the screen, with a tray icon and a settings\n"
    "window. One Mirq runs per user; a second launch hands over to the running one.\n"
    "\n"
    "Usage: mirq\n"
    "It runs on X11 (Wayland through XWayland) until you quit it from the tray.\n"
    "\n"
    "Environment: MIRQ_DATA_DIR or XDG_DATA_HOME (vault.bin, mirq.log, gateway.json),\n"
    "MIRQ_CONFIG_DIR or XDG_CONFIG_HOME (settings.json, policy.json), MIRQ_CLAUDE_SETTINGS\n"
    "(Claude Code's settings.json), HOME, DISPLAY.\n";

// The one option this command line accepts; every other argument goes on to run_desktop.
constexpr std::string_view kOptions[] = {"--automation"};

}  // namespace

int main(int argc, char** argv) {
  // Other arguments are handed to a running Mirq, so they are no error here.
  const mirq::platform::ProgramOptions cli{"mirq", kUsage, kOptions, {}, false};
  // A returned code means the command line has already been answered, and main exits with that
  // code; with none, the desktop starts.
  if (std::optional<int> code = mirq::platform::answer_cli(cli, argc, argv)) return *code;
  // The full argc and argv go on, so a second launch can hand its arguments to the running Mirq.
  return mirq::shell::app::run_desktop(argc, argv, mirq::shell::built_programs::kPrograms);
}
