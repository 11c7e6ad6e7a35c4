/*
 * Fills each "{}" hole of a pattern with the next argument, in one left-to-right pass.
 */
#include "core/text.hpp"

namespace mirq::text {

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = pattern.find("{}", pos);
    // Leftover text, and holes past the last argument, are copied verbatim: format("{}-{}", {"a"})
    // gives "a-{}".
    if (at == std::string_view::npos || arg == args.end()) {
      out.append(pattern.substr(pos));
      return out;
    }
    out.append(pattern.substr(pos, at - pos));
    out.append(*arg++);
    pos = at + 2;
  }
}

}  // namespace mirq::text
