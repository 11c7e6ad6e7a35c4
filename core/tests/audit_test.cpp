/*
 * Tests the audit receipt chain: digests are lowercase hex SHA-256, and receipts are serialized as
 * canonical JSON with keys sorted at every level. A receipt's hash covers the previous hash
 * followed by that JSON of every member except hash itself. seal_receipt sets prevHash and hash
 * together, and verify_receipt_hash recomputes and compares, so any edit or relink after sealing
 * fails. short_hash gives a truncated display form.
 */
#include "core/audit.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/crypto.hpp"

namespace mirq::audit {
namespace {

// Builds one fully populated receipt; the repeated-character strings only have a hex digest's
// length.
Receipt sample() {
  Receipt r;
  r.seq = 7;
  r.ts = 1700000000;
  r.sessionId = "s-1";
  r.event = "PreToolUse";
  r.tool = "Bash";
  r.summary = "git push origin main";
  r.inputSha256 = std::string(64, 'a');
  r.verdict = "ask";
  r.tier = "medium";
  r.score = 42;
  r.rules = {"commands.ask", "git push*"};
  r.keys = {"API_KEY_1"};
  r.policyDigest = std::string(64, 'b');
  return r;
}

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::array<std::uint8_t, 32> d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  // hex_digest writes each byte as two lowercase digits with a leading zero, so 0x0F becomes "0f"
  // and zero bytes become "00".
  EXPECT_EQ(hex_digest(d), "ab" + std::string(60, '0') + "0f");
}

TEST(CanonicalJson, SortsKeysAtEveryLevelAndKeepsArrays) {
  boost::json::object inner;
  inner["z"] = 1;
  inner["y"] = nullptr;
  boost::json::object o;
  o["b"] = boost::json::array{3, 1, 2};
  o["a"] = std::move(inner);
  o["aa"] = true;
  std::string out = "prefix:";
  write_canonical_json(o, out);
  // Keys are ordered bytewise, so "a" precedes "aa", and the nested object is sorted too, while
  // array order is kept; output is appended after the existing text.
  EXPECT_EQ(out, R"(prefix:{"a":{"y":null,"z":1},"aa":true,"b":[3,1,2]})");
}

TEST(CanonicalJson, EscapesControlsOnly) {
  std::string out;
  write_canonical_json(boost::json::value("\x1f"
                                          "caf\xc3\xa9/\"\\\n"),
                       out);
  EXPECT_EQ(out, "\"\\u001fcaf\xc3\xa9/\\\"\\\\\\n\"");
  out.clear();
  write_canonical_json(boost::json::array{3.5, -2, 1e21, 4.0}, out);
  // Doubles keep a fractional part, so 4.0 stays "4.0", while the integer -2 prints bare.
  EXPECT_EQ(out, "[3.5,-2,1e21,4.0]");
}

TEST(ReceiptHash, IsPrevHashThenTheCanonicalMembers) {
  Receipt r = sample();
  r.prevHash = std::string(kZeroHash);
  const std::string expected_json =
      R"({"event":"PreToolUse","inputSha256":")" + std::string(64, 'a') +
      R"(","keys":["API_KEY_1"],"policyDigest":")" + std::string(64, 'b') + R"(","prevHash":")" +
      std::string(kZeroHash) +
      R"(","rules":["commands.ask","git push*"],"score":42,"seq":7,"sessionId":"s-1",)"
      R"("summary":"git push origin main","tier":"medium","tool":"Bash","ts":1700000000,)"
      R"("verdict":"ask"})";
  // The hashed input is prevHash immediately followed by the JSON, with no separator.
  EXPECT_EQ(receipt_hash(r), sha256_hex(std::string(kZeroHash) + expected_json));
  // Setting hash leaves the result unchanged because hash is excluded from its own input.
  r.hash = "ignored";
  EXPECT_EQ(receipt_hash(r), sha256_hex(std::string(kZeroHash) + expected_json));
}

TEST(ReceiptHash, ChangesWithEveryFieldButHash) {
  const Receipt base = sample();
  const std::string h = receipt_hash(base);
  using Change = void (*)(Receipt&);
  // One mutation per member other than hash; the rule swap shows that array order is part of the
  // hash.
  const Change changes[] = {
      [](Receipt& r) { r.seq++; },
      [](Receipt& r) { r.ts++; },
      [](Receipt& r) { r.sessionId += "x"; },
      [](Receipt& r) { r.event = "PostToolUse"; },
      [](Receipt& r) { r.tool = "Read"; },
      [](Receipt& r) { r.summary += "."; },
      [](Receipt& r) { r.inputSha256.clear(); },
      [](Receipt& r) { r.verdict = "deny"; },
      [](Receipt& r) { r.tier = "high"; },
      [](Receipt& r) { r.score = 43; },
      [](Receipt& r) { std::swap(r.rules[0], r.rules[1]); },
      [](Receipt& r) { r.keys.push_back("EMAIL_1"); },
      [](Receipt& r) { r.policyDigest[0] = 'c'; },
      [](Receipt& r) { r.prevHash = std::string(kZeroHash); },
  };
  int i = 0;
  for (Change change : changes) {
    Receipt r = base;
    change(r);
    EXPECT_NE(receipt_hash(r), h) << "change " << i++;
  }
}

TEST(SealReceipt, ChainsAndVerifies) {
  Receipt first = sample();
  seal_receipt(first, kZeroHash);
  EXPECT_EQ(first.prevHash, kZeroHash);
  EXPECT_EQ(first.hash.size(), 64u);
  EXPECT_TRUE(verify_receipt_hash(first));

  Receipt again = first;
  seal_receipt(again, kZeroHash);  // hash is never its own input
  EXPECT_EQ(again.hash, first.hash);

  Receipt second = sample();
  second.seq = 8;
  seal_receipt(second, first.hash);
  EXPECT_EQ(second.prevHash, first.hash);
  EXPECT_TRUE(verify_receipt_hash(second));

  Receipt tampered = second;
  tampered.summary = "something else";
  EXPECT_FALSE(verify_receipt_hash(tampered));
  Receipt relinked = second;
  relinked.prevHash = std::string(kZeroHash);
  EXPECT_FALSE(verify_receipt_hash(relinked));
  Receipt upper = second;
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact, so an uppercase hash fails even though it encodes the same digest.
  EXPECT_FALSE(verify_receipt_hash(upper));
}

TEST(SealReceipt, EmptyHashNeverVerifies) {
  Receipt r = sample();
  r.prevHash = std::string(kZeroHash);
  r.hash.clear();
  // An empty hash fails instead of matching anything.
  EXPECT_FALSE(verify_receipt_hash(r));
}

TEST(ShortHash, CutsAfterTwelveBytes) {
  const std::string full = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The first twelve bytes are kept and a three-byte marker is appended; input of twelve bytes or
  // fewer is returned unchanged, and empty input is shown as "(empty)".
  EXPECT_EQ(short_hash(full), "0123456789ab\xE2\x80\xA6");
  EXPECT_EQ(short_hash("0123456789ab"), "0123456789ab");
  EXPECT_EQ(short_hash("abc"), "abc");
  EXPECT_EQ(short_hash(""), "(empty)");
  // A damaged line: the twelfth byte falls inside "é", which is kept whole or not at all.
  EXPECT_EQ(short_hash("01234567890\xC3\xA9xyz"), "01234567890\xE2\x80\xA6");
}

}  // namespace
}  // namespace mirq::audit
