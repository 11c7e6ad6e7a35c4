#include "desktop/net/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "core/crypto.hpp"

namespace mirq::net::digest {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a short text.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::optional<mirq::crypto::Digest> openssl_sha256(std::initializer_list<std::string_view> parts) {
  const EVP_MD* md = sha256_method();
  if (md == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  for (std::string_view p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return std::nullopt;
  }
  mirq::crypto::Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

}  // namespace

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  if (auto d = openssl_sha256(parts)) return mirq::crypto::hex(*d);
  // An OpenSSL without SHA-256 (a restricted configuration): the portable code gives the same.
  std::string joined;
  for (std::string_view p : parts) joined += p;
  return mirq::crypto::hex(mirq::crypto::sha256(joined));
}

}  // namespace mirq::net::digest
