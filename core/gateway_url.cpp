#include "core/gateway_url.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace mirq::gateway_url {

bool is_gateway_url(std::string_view text) {
  std::string_view rest = unicode::trim_white_space(text);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr std::string_view kLocalhost = "http://localhost:";
  if (rest.starts_with(kLoopback)) {
    rest.remove_prefix(kLoopback.size());
  } else if (rest.starts_with(kLocalhost)) {
    rest.remove_prefix(kLocalhost.size());
  } else {
    return false;
  }
  std::size_t digits = 0;
  while (digits < rest.size() && ascii::is_digit(rest[digits])) ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return rest.starts_with("/t/") && rest.size() > 3;
}

}  // namespace mirq::gateway_url
