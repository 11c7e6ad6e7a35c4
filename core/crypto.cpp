/*
 * Computes SHA-256 digests, lower-case hex text and standard padded Base64 through libsodium. Each
 * function that calls into the library first runs ensure_sodium, which initialises it once per
 * process and aborts when that fails.
 */
#include "core/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

namespace mirq::crypto {
namespace {

void ensure_sodium() {
  // The static local runs sodium_init only on the first call, and a failed result stays cached, so
  // every later call aborts as well.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no safe way on without a working crypto library
}

}  // namespace

Digest sha256(std::string_view bytes) {
  ensure_sodium();
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Every 4 Base64 characters decode to at most 3 bytes, so "TWFu" gets a capacity of 6 and yields
  // 3 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace mirq::crypto
