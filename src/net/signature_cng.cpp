/*
 * Reads P-256 public keys and checks ECDSA signatures with Windows' own crypto. Parsing decodes
 * the PEM text to DER, compares it with the fixed prefix, tries the point on CNG and derives the
 * key id from the DER's SHA-256. Verification hashes the message and imports the point afresh
 * through with_key, so a PublicKey holds plain bytes and no handle that would need closing.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "net/signature.h"

namespace varnholt {

namespace {

bool sha256_of(const void* data, size_t size, UCHAR (&digest)[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  if (ok) {
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size),
                                       0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 32, 0));
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

// Runs `use` with the key imported into CNG; false when the import fails.
template <typename Use>
bool with_key(const std::string& point, Use use) {
  // Checked before the copy below, which relies on exactly 64 bytes following the 0x04 marker.
  if (point.size() != kP256PointSize || static_cast<unsigned char>(point[0]) != 0x04) return false;
  // The blob CNG imports is a header followed by X and Y, 32 big-endian bytes each; the point's
  // leading 0x04 is left out.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header->cbKey = 32;
  std::copy(point.begin() + 1, point.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_KEY_HANDLE key = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                               static_cast<ULONG>(blob.size()), 0));
  if (ok) {
    // The result of `use` becomes the function's own, so false means either a failed import or a
    // refusal by `use`.
    ok = use(key);
    BCryptDestroyKey(key);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

}  // namespace

bool parse_public_key_pem(const std::string& pem, PublicKey& out) {
  if (pem.find("-----BEGIN PUBLIC KEY-----") == std::string::npos) return false;
  DWORD size = 0;
  // This first call only asks for the decoded size; the second one fills the buffer.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return false;
  }
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return false;
  }
  // The second call sets `size` to the bytes written. The length check below is exact (26 prefix
  // bytes and a 65-byte point, 91 in all), so trailing bytes would fail it.
  der.resize(size);
  // The fixed prefix pins both the curve and the uncompressed form.
  if (der.size() != sizeof(kP256SpkiPrefix) + kP256PointSize ||
      der.compare(0, sizeof(kP256SpkiPrefix), reinterpret_cast<const char*>(kP256SpkiPrefix), sizeof(kP256SpkiPrefix)) != 0) {
    return false;
  }
  PublicKey k;
  k.point = der.substr(sizeof(kP256SpkiPrefix));
  // The key must be one CNG takes.
  if (!with_key(k.point, [](BCRYPT_KEY_HANDLE) { return true; })) return false;
  UCHAR digest[32];
  if (!sha256_of(der.data(), der.size(), digest)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight digest bytes give the 16 digits of the id, high half first: 0xA7 becomes "a7".
  for (int i = 0; i < 8; ++i) {
    k.key_id.push_back(kHex[digest[i] >> 4]);
    k.key_id.push_back(kHex[digest[i] & 0x0F]);
  }
  // Assigned only after the last check, which keeps `out` unchanged on failure.
  out = std::move(k);
  return true;
}

bool verify_signature(const PublicKey& key, const std::string& message, const std::string& signature) {
  if (signature.size() != 64) return false;
  UCHAR digest[32];
  if (!sha256_of(message.data(), message.size(), digest)) return false;
  return with_key(key.point, [&](BCRYPT_KEY_HANDLE k) {
    // CNG's signature parameter is not const, hence the copy. The raw r || s form is what CNG
    // expects, so no conversion is needed.
    std::string sig = signature;
    return BCryptVerifySignature(k, nullptr, digest, 32, reinterpret_cast<PUCHAR>(sig.data()), 64, 0) == 0;
  });
}

}  // namespace varnholt
