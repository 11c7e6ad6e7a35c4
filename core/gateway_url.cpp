#include "core/gateway_url.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace mirq::gateway_url {

namespace {

// The digits of the port and what follows them, or none when the text has no loopback prefix.
std::optional<std::string_view> after_host(std::string_view text) {
  std::string_view rest = unicode::trim_white_space(text);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr std::string_view kLocalhost = "http://localhost:";
  if (rest.starts_with(kLoopback)) {
    rest.remove_prefix(kLoopback.size());
  } else if (rest.starts_with(kLocalhost)) {
    rest.remove_prefix(kLocalhost.size());
  } else {
    return std::nullopt;
  }
  return rest;
}

}  // namespace

bool is_gateway_url(std::string_view text) {
  std::optional<std::string_view> after = after_host(text);
  if (!after) return false;
  std::string_view rest = *after;
  std::size_t digits = 0;
  while (digits < rest.size() && ascii::is_digit(rest[digits])) ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return rest.starts_with("/t/") && rest.size() > 3;
}

std::optional<std::uint16_t> gateway_port(std::string_view text) {
  if (!is_gateway_url(text)) return std::nullopt;
  const std::string_view rest = *after_host(text);
  std::uint32_t port = 0;
  for (std::size_t i = 0; i < rest.size() && ascii::is_digit(rest[i]); ++i) {
    port = port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace mirq::gateway_url
