#pragma once
// ECDSA P-256 signatures over SHA-256, the form release manifests are signed
// in. A signature is r || s, 32 big-endian bytes each (64 bytes).
#include <cstddef>
#include <string>

namespace varnholt {

// The DER form of a P-256 public key (SubjectPublicKeyInfo) up to its point:
// the algorithm (id-ecPublicKey, prime256v1) and the bit-string header. Both
// crypto layers pin keys to it, so both take exactly the same keys.
inline constexpr unsigned char kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                    0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                    0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr std::size_t kP256PointSize = 65;

struct PublicKey {
  std::string key_id;  // first 16 lower-case hex digits of the SHA-256 of the key's DER form
  std::string point;   // the uncompressed point: 0x04, X, Y (65 bytes)
};

// Reads a "-----BEGIN PUBLIC KEY-----" PEM text holding a P-256 key with an
// uncompressed point. False (and `out` unchanged) for anything else.
bool parse_public_key_pem(const std::string& pem, PublicKey& out);

// True when `signature` (64 bytes) is a valid signature of `message` by `key`.
bool verify_signature(const PublicKey& key, const std::string& message, const std::string& signature);

}  // namespace varnholt
