#include "core/audit.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/crypto.hpp"
#include "json_text/json_value.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

namespace mirq::audit {

std::string sha256_hex(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) { return crypto::hex(digest); }

void write_canonical_json(const boost::json::value& value, std::string& out) {
  json::write_canonical(out, value);
}

std::string receipt_hash(const Receipt& r) {
  boost::json::object o;
  o["seq"] = r.seq;
  o["ts"] = r.ts;
  o["sessionId"] = r.sessionId;
  o["event"] = r.event;
  o["tool"] = r.tool;
  o["summary"] = r.summary;
  o["inputSha256"] = r.inputSha256;
  o["verdict"] = r.verdict;
  o["tier"] = r.tier;
  o["score"] = static_cast<std::uint64_t>(r.score);
  o["rules"] = json::string_array(r.rules);
  o["keys"] = json::string_array(r.keys);
  o["policyDigest"] = r.policyDigest;
  o["prevHash"] = r.prevHash;
  // prevHash leads the hashed bytes as well as being a member, so the link binds twice.
  std::string text = r.prevHash;
  write_canonical_json(o, text);
  return sha256_hex(text);
}

void seal_receipt(Receipt& r, std::string_view prev_hash) {
  r.prevHash = std::string(prev_hash);
  r.hash = receipt_hash(r);
}

bool verify_receipt_hash(const Receipt& r) { return !r.hash.empty() && r.hash == receipt_hash(r); }

std::string short_hash(std::string_view hash) {
  constexpr std::size_t kShown = 12;
  if (hash.empty()) return "(empty)";
  if (hash.size() <= kShown) return std::string(hash);
  // Only a damaged line holds non-ASCII here; cut before a split character so the text stays UTF-8.
  std::string out(hash.substr(0, utf8::floor_boundary(hash, kShown)));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace mirq::audit
