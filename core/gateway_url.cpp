/*
 * Recognizes a local gateway URL and takes its port and path token out of it, then judges who
 * listens on that port and words the message shown when a session is stopped. Each extractor first
 * passes the text through is_gateway_url, so its later use of after_host and the "/t/" offset can
 * rely on the prefix, digits and path being there. judge_port turns a listener lookup into a
 * verdict, and stop_reason turns that verdict into text.
 */
#include "core/gateway_url.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace mirq::gateway_url {

namespace {

// The digits of the port and what follows them, or none when the text has no loopback prefix.
std::optional<std::string_view> after_host(std::string_view text) {
  // Trimming first lets blanks around the URL pass; the view returned still points into the
  // caller's text.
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

// Zero when the text does not start with an ASCII digit.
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
  // Checked after every digit, so the sum never overflows: "65536" reaches 65536 on its last digit
  // and gives none, and "08080" gives 8080.
  std::uint32_t port = 0;
  for (const char c : *digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string_view> gateway_port_text(std::string_view text) {
  if (!is_gateway_url(text)) return std::nullopt;
  // is_gateway_url has just held, so after_host has a value here.
  const std::string_view rest = *after_host(text);
  return rest.substr(0, digit_run(rest));
}

std::optional<std::string_view> gateway_token(std::string_view text) {
  if (!is_gateway_url(text)) return std::nullopt;
  std::string_view rest = *after_host(text);
  // Safe to skip: is_gateway_url proved that "/t/" follows the digits.
  rest.remove_prefix(digit_run(rest) + 3);  // the port and "/t/"
  // With none of "/?#" the token runs to the end; "abc?x" gives "abc", and ".../t//x" gives an
  // empty token.
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_moved_gateway_url(std::string_view text, std::string_view ours) {
  const std::optional<std::string_view> token = gateway_token(text);
  const std::optional<std::string_view> our_token = gateway_token(ours);
  // An empty token of ours is refused, or any URL whose token is also empty would count as ours.
  if (!token || !our_token || our_token->empty() || *token != *our_token) return false;
  // Ports are compared as numbers, so "80" and "080" are the same port; two ports past 65535 both
  // give none and compare equal.
  return gateway_port(text) != gateway_port(ours);
}

bool is_gateway_program(std::string_view path) {
  // Only "/" separates components; a path with none is taken whole as the name.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const std::string_view program : kGatewayPrograms) {
    if (name == program) return true;
  }
  return false;
}

PortVerdict judge_port(const std::optional<std::vector<PortListener>>& listeners) {
  if (!listeners) return PortVerdict::unknown;
  if (listeners->empty()) return PortVerdict::nothing;
  // A listener of another user returns at once and outranks the rest; otherwise one non-Mirq
  // listener is enough. For example, a Mirq listener and another program of the same user give
  // other_program.
  PortVerdict verdict = PortVerdict::mirq;
  for (const PortListener& l : *listeners) {
    if (!l.same_user) return PortVerdict::other_user;
    if (!l.mirq) verdict = PortVerdict::other_program;
  }
  return verdict;
}

std::string stop_reason(std::string_view port, PortVerdict verdict) {
  const std::string at = "port " + std::string(port) + " of ANTHROPIC_BASE_URL";
  constexpr std::string_view kApply =
      " Apply protection again in Mirq's settings, then restart Claude Code.";
  std::string why;
  // nothing returns its own full sentence without kApply, since that text already says to start
  // Mirq and apply protection again.
  switch (verdict) {
    case PortVerdict::other_user:
      why = at +
            " is served by another user's program, not by Mirq's gateway; your prompts and "
            "API key would go there.";
      break;
    case PortVerdict::other_program:
      why = at +
            " is served by another program, not by Mirq's gateway; your prompts and API "
            "key would go there.";
      break;
    case PortVerdict::nothing:
      why = "nothing listens on " + at +
            ", where Mirq's gateway should be; any program that takes the port would get your "
            "prompts and API key. Start Mirq and apply protection again in its settings, then "
            "restart Claude Code.";
      return "Mirq stopped this session: " + why;
    case PortVerdict::unknown:
    case PortVerdict::mirq:
      why = "it could not tell who serves " + at +
            " (/proc/net/tcp could not be read); your prompts and API key might go to another "
            "program.";
      break;
  }
  return "Mirq stopped this session: " + why + std::string(kApply);
}

}  // namespace mirq::gateway_url
