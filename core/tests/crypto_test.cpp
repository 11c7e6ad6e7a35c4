/*
 * Checks SHA-256 against known digests, including a million-byte input that spans many blocks.
 * Also checks base64 round trips with padding and with binary bytes.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace mirq::crypto {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{std::string_view("\0\xff\x10", 3), "AP8Q"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain));
  }
  // Decoding needs full padding and rejects over-padding, characters outside the alphabet and any
  // whitespace, returning nullopt.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9v\n", "@@@@"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace mirq::crypto
