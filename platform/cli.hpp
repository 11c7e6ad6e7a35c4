// The command-line options every program answers the same way: --help and --version print to
// standard output and end the program with 0 before it touches anything. An option the program
// does not know is, where the program says so, an error on standard error with 2; otherwise it
// is left to the program like any other argument. Positional arguments are the program's own.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace mirq::platform {

struct ProgramOptions {
  std::string_view name;   // "mirq-gateway"
  std::string_view usage;  // the whole --help text, ending in a line feed
  // The program's own options; those in `with_value` take the next argument as their value.
  std::span<const std::string_view> options;
  std::span<const std::string_view> with_value;
  bool unknown_is_error = true;
};

// The exit code when the arguments ask for help or the version or hold an unknown option (after
// printing the answer); nothing when the program should run.
std::optional<int> answer_cli(const ProgramOptions& program, int argc, const char* const* argv);

}  // namespace mirq::platform
