#pragma once
// SHA-256 for the desktop's hot paths, through OpenSSL, which uses the processor's SHA
// instructions where it has them (several times the speed of the portable code). The digests
// are those of mirq::audit::sha256_hex.
#include <initializer_list>
#include <string>
#include <string_view>

namespace mirq::net::digest {

// The SHA-256 of the parts one after the other, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace mirq::net::digest
