/*
 * Parses P-256 public keys from PEM text and checks that a signature is accepted for its own key
 * and message but refused once the key, message or bytes change. One signature is a fixed
 * constant; another is made during the run by the test signer. The verification tests need parsed
 * keys first, so a parsing failure shows up in them as well.
 */
#include <gtest/gtest.h>

#include "net/signature.h"
#include "support/release_keys.h"

namespace varnholt {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so the 128 digits below give 64 bytes. An odd last digit would be
  // dropped without an error.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// "Varnholt" signed by the studio key with OpenSSL's command-line tool, r || s.
const std::string kOpensslSignature = from_hex(
    "918dcb6e9884fe34b5d5e65f73125e6c5db6f201189fab8fe767906b9d95325b"
    "04d303c03957e610b15b4ab2f532490a2554ebdd0f00a6990accc7bb37a0da25");

PublicKey studio_key() {
  PublicKey k;
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns a key. After
  // a failure here the caller goes on with a default key.
  EXPECT_TRUE(parse_public_key_pem(test::kStudioKey.public_pem, k));
  return k;
}

TEST(PublicKeyPem, ReadsP256KeysWithTheirIds) {
  PublicKey a, b;
  ASSERT_TRUE(parse_public_key_pem(test::kStudioKey.public_pem, a));
  // Text ahead of the BEGIN line must not stop the key from being found.
  ASSERT_TRUE(parse_public_key_pem(std::string("leading text\n") + test::kOtherKey.public_pem, b));
  // The id is the start of the SHA-256 of the key's DER form, on both builds.
  EXPECT_EQ(a.key_id, test::kStudioKey.key_id);
  EXPECT_EQ(b.key_id, test::kOtherKey.key_id);
  // 65 bytes are the 0x04 marker of an uncompressed point plus 32 bytes each for x and y. The size
  // is asserted first so that reading index 0 is valid.
  ASSERT_EQ(a.point.size(), 65u);
  EXPECT_EQ(a.point[0], '\x04');
}

TEST(PublicKeyPem, RefusesWhatIsNotAnUncompressedP256PublicKey) {
  const std::string p384 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEvCPFkxyOVJiXShs9G1Xl6SX1HIKFz2Lx\n"
      "bC/JXFUlBilMMTH7klflQAciKwdcYC1qzAOVjKHX0wai/E6CuLEjiVkCeaFqVfpl\n"
      "Raa7hOoPT/2iAhQwWJo2M705SUkBDINK\n"
      "-----END PUBLIC KEY-----\n";
  const std::string compressed =
      "-----BEGIN PUBLIC KEY-----\n"
      "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADjJoc4hPqgCEVsrNSztsSE+rPltMJ\n"
      "j8tKRROpYMa7MXo=\n"
      "-----END PUBLIC KEY-----\n";
  std::string truncated = test::kStudioKey.public_pem;
  // The marker must occur in the studio key's text: otherwise find gives npos and erase throws.
  truncated.erase(truncated.find("j8tK"), 20);
  const std::string cases[] = {"", "garbage", test::kStudioKey.private_pem, p384, compressed, truncated};
  for (const std::string& pem : cases) {
    PublicKey k;
    // A refused key must leave the caller's id as it was.
    k.key_id = "unchanged";
    EXPECT_FALSE(parse_public_key_pem(pem, k)) << pem;
    EXPECT_EQ(k.key_id, "unchanged");
  }
}

TEST(SignatureVerify, AcceptsAnOpensslSignatureAndNothingAltered) {
  const PublicKey key = studio_key();
  PublicKey other;
  ASSERT_TRUE(parse_public_key_pem(test::kOtherKey.public_pem, other));
  EXPECT_TRUE(verify_signature(key, "Varnholt", kOpensslSignature));

  std::string flipped = kOpensslSignature;
  // Bytes 0 to 31 hold r and 32 to 63 hold s, so index 40 changes one bit of s.
  flipped[40] ^= 0x01;
  struct Case {
    const char* what;
    const PublicKey* key;
    std::string message;
    std::string signature;
  };
  // Each row changes one thing from the accepted call above, so a refusal can be traced to it. The
  // zero signature has the right length, which tests its value and not its size.
  const Case cases[] = {
      {"a flipped signature bit", &key, "Varnholt", flipped},
      {"another message", &key, "Varnholu", kOpensslSignature},
      {"another key", &other, "Varnholt", kOpensslSignature},
      {"a short signature", &key, "Varnholt", kOpensslSignature.substr(0, 63)},
      {"a zero signature", &key, "Varnholt", std::string(64, '\0')},
      {"no signature", &key, "Varnholt", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(verify_signature(*c.key, c.message, c.signature)) << c.what;
}

TEST(SignatureVerify, AcceptsThisPlatformsOwnSignatures) {
  // The test signer uses the platform's crypto (CNG under Windows), so this
  // also shows its signatures are in the form the launcher reads.
  std::string key_id, sig;
  ASSERT_TRUE(read_signature_file(test::sign_for_test(test::kStudioKey, "manifest bytes"), key_id, sig));
  EXPECT_EQ(key_id, test::kStudioKey.key_id);
  EXPECT_TRUE(verify_signature(studio_key(), "manifest bytes", sig));
  // One added space at the end is enough to make the signature invalid.
  EXPECT_FALSE(verify_signature(studio_key(), "manifest bytes ", sig));
}

}  // namespace
}  // namespace varnholt
