// The form of a local gateway URL, shared by mirq-hook's fallback, the protection status and the
// installer: a session whose ANTHROPIC_BASE_URL has this form sends its model traffic through Mirq.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace mirq::gateway_url
