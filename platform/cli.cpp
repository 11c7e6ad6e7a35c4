/*
 * Scans the arguments left to right and answers the first one asking for help or the version, or
 * the first unknown dash option. An option that takes a value skips the next argument, so that
 * value is never read as an option, and "--" ends the scan.
 */
#include "platform/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/fd.hpp"

namespace mirq::platform {
namespace {

bool listed(std::span<const std::string_view> names, std::string_view arg) {
  return std::find(names.begin(), names.end(), arg) != names.end();
}

}  // namespace

std::optional<int> answer_cli(const ProgramOptions& program, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (listed(program.with_value, arg)) {
      ++i;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      write_all(STDOUT_FILENO, program.usage, kNoDeadline);
      return 0;
    }
    if (arg == "--version") {
      const std::string line = std::string(program.name) + " " + MIRQ_VERSION + "\n";
      write_all(STDOUT_FILENO, line, kNoDeadline);
      return 0;
    }
    if (arg == "--") break;
    // A lone "-" or an argument without a dash is positional. With unknown_is_error false, every
    // option passes through.
    if (arg.size() < 2 || arg[0] != '-' || !program.unknown_is_error) continue;
    if (listed(program.options, arg)) continue;
    const std::string line = std::string(program.name) + ": unknown option '" + std::string(arg) +
                             "' (see " + std::string(program.name) + " --help)\n";
    write_all(STDERR_FILENO, line, kNoDeadline);
    return 2;
  }
  return std::nullopt;
}

}  // namespace mirq::platform
