// The form of a local gateway URL, shared by mirq-hook's fallback, the protection status and the
// installer: a session whose ANTHROPIC_BASE_URL has this form sends its model traffic through Mirq.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::gateway_url {

// After trimming white space: "http://127.0.0.1:" or "http://localhost:", one or more ASCII
// digits, "/t/" and at least one more character.
bool is_gateway_url(std::string_view text);

// The port of a URL of that form; none for any other text, or a port past 65535.
std::optional<std::uint16_t> gateway_port(std::string_view text);
// The port's digits as written in a URL of that form; none for any other text.
std::optional<std::string_view> gateway_port_text(std::string_view text);
// The path token of a URL of that form: what follows "/t/" up to the next "/", "?" or "#" (or
// the end); none for any other text.
std::optional<std::string_view> gateway_token(std::string_view text);

// Whether `text` is a URL of that form that carries the token of `ours` (the running gateway's
// own URL) at another port: where the gateway listened before it moved, a port anybody may have
// taken since. False when either is not of that form or the tokens differ.
bool is_moved_gateway_url(std::string_view text, std::string_view ours);

// ---- who serves the port of such a URL

// The file names of Mirq's programs that serve the gateway: the desktop and the console gateway.
inline constexpr std::array<std::string_view, 2> kGatewayPrograms = {"mirq", "mirq-gateway"};
// Whether the program file at `path` (resolved) bears one of those names.
bool is_gateway_program(std::string_view path);

// One listening socket that a connection to the port may reach, as the caller found it.
struct PortListener {
  bool same_user = false;  // owned by this process's user
  bool mirq = false;       // held by a process of Mirq's that serves the gateway
};

enum class PortVerdict { mirq, nothing, other_user, other_program, unknown };

// Mirq's only when every listener is; none (the lookup failed) is unknown, an empty list nothing.
PortVerdict judge_port(const std::optional<std::vector<PortListener>>& listeners);

// The reason shown to the user when a session is stopped for `verdict` (not mirq) at `port`.
std::string stop_reason(std::string_view port, PortVerdict verdict);

}  // namespace mirq::gateway_url
