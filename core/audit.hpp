// Audit receipts: the hash chain over decisions and events, and the canonical JSON text over
// which every digest in the system is taken.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/policy.hpp"

namespace mirq::audit {

// One audit line; fields in the order of the line's JSON keys.
struct Receipt {
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;  // unix seconds
  std::string sessionId;
  std::string event;
  std::string tool;
  std::string summary;
  std::string inputSha256;
  std::string verdict;
  std::string tier;
  std::uint8_t score = 0;
  StringList rules;
  StringList keys;
  std::string policyDigest;
  std::string prevHash;
  std::string hash;
  bool operator==(const Receipt&) const = default;
};

// The prevHash of the first receipt of a chain.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// Appends the canonical JSON text of the value: compact, members sorted by name in byte order.
void write_canonical_json(const boost::json::value& value, std::string& out);

// Hash over prevHash followed by the canonical JSON of every field but `hash`.
std::string receipt_hash(const Receipt& r);
void seal_receipt(Receipt& r, std::string_view prev_hash);
bool verify_receipt_hash(const Receipt& r);

// Display form: "(empty)", the text itself up to 12 bytes, else its first 12 bytes and "…".
std::string short_hash(std::string_view hash);

}  // namespace mirq::audit
