// Message texts with "{}" holes, filled in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace mirq::text {

// Replaces each "{}" of `pattern` by the next argument, left to right; holes past the last
// argument stay as written.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace mirq::text
