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

std::size_t digit_run(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && ascii::is_digit(text[digits])) ++digits;
  return digits;
}

}  // namespace

bool is_gateway_url(std::string_view text) {
  std::optional<std::string_view> after = after_host(text);
  if (!after) return false;
  std::string_view rest = *after;
  const std::size_t digits = digit_run(rest);
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return rest.starts_with("/t/") && rest.size() > 3;
}

std::optional<std::uint16_t> gateway_port(std::string_view text) {
  const std::optional<std::string_view> digits = gateway_port_text(text);
  if (!digits) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : *digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string_view> gateway_port_text(std::string_view text) {
  if (!is_gateway_url(text)) return std::nullopt;
  const std::string_view rest = *after_host(text);
  return rest.substr(0, digit_run(rest));
}

std::optional<std::string_view> gateway_token(std::string_view text) {
  if (!is_gateway_url(text)) return std::nullopt;
  std::string_view rest = *after_host(text);
  rest.remove_prefix(digit_run(rest) + 3);  // the port and "/t/"
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_moved_gateway_url(std::string_view text, std::string_view ours) {
  const std::optional<std::string_view> token = gateway_token(text);
  const std::optional<std::string_view> our_token = gateway_token(ours);
  if (!token || !our_token || our_token->empty() || *token != *our_token) return false;
  return gateway_port(text) != gateway_port(ours);
}

}  // namespace mirq::gateway_url
