// SHA-256 and Base64 (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
// 64 lower-case hex digits, high nibble first.
std::string hex(const Digest& d);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required; nothing for any malformed input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace mirq::crypto
