/*
 * Reads P-256 public keys and checks ECDSA signatures with OpenSSL. A parsed key is encoded to DER
 * again, and that encoding is what the prefix check, the key id and the stored point come from.
 * Verification goes the other way: it puts prefix and point together into a key and turns the raw
 * signature into the DER form that EVP takes. Failures of any step return false.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "net/signature.h"

namespace varnholt {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Rebuilds the key's full DER form, 26 prefix bytes and the 65-byte point, and lets OpenSSL decode
// it; null when the point has the wrong size or marker or is refused.
Pkey key_from_point(const std::string& point) {
  if (point.size() != kP256PointSize || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
  std::string der(reinterpret_cast<const char*>(kP256SpkiPrefix), sizeof(kP256SpkiPrefix));
  der += point;
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

bool parse_public_key_pem(const std::string& pem, PublicKey& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the output, which must be released with OPENSSL_free once
  // copied.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return false;
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // The fixed prefix pins both the curve and the uncompressed form.
  if (bytes.size() != sizeof(kP256SpkiPrefix) + kP256PointSize ||
      bytes.compare(0, sizeof(kP256SpkiPrefix), reinterpret_cast<const char*>(kP256SpkiPrefix), sizeof(kP256SpkiPrefix)) != 0) {
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  PublicKey k;
  // Eight digest bytes make 16 hexadecimal digits, the same id the CNG layer derives from the same
  // DER bytes.
  for (int i = 0; i < 8; ++i) {
    k.key_id.push_back(kHex[digest[i] >> 4]);
    k.key_id.push_back(kHex[digest[i] & 0x0F]);
  }
  k.point = bytes.substr(sizeof(kP256SpkiPrefix));
  // Last step on purpose of the contract: every failure above returns with `out` unchanged.
  out = std::move(k);
  return true;
}

bool verify_signature(const PublicKey& key, const std::string& message, const std::string& signature) {
  if (signature.size() != 64) return false;
  Pkey pkey = key_from_point(key.point);
  if (!pkey) return false;
  // OpenSSL takes the DER form of (r, s).
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  // Each half is read as a big-endian number; DER then drops leading zeros, so the encoded length
  // varies and `der_len` must be used.
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so here they are still this
    // function's to free; BN_free accepts null.
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The message goes in whole: EVP hashes it with SHA-256 itself. Only 1 means valid, since a
  // mismatch gives 0 and errors can be negative.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

}  // namespace varnholt
