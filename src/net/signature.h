#pragma once
// ECDSA P-256 signatures over SHA-256, the form release manifests are signed
// in. A signature is r || s, 32 big-endian bytes each (64 bytes).
#include <string>

namespace varnholt {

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
