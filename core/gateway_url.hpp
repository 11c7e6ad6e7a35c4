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

}  // namespace mirq::gateway_url
