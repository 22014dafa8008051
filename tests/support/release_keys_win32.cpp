#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "support/release_keys.h"

namespace varnholt::test {

std::string sign_for_test(const TestReleaseKey& key, const std::string& text) {
  PublicKey pub;
  if (!parse_public_key_pem(key.public_pem, pub)) throw std::runtime_error("bad test key");
  // BCRYPT_ECCPRIVATE_BLOB: the header, X, Y, then the private scalar.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB));
  auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  header->dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
  header->cbKey = 32;
  blob.insert(blob.end(), pub.point.begin() + 1, pub.point.end());
  const std::string hex = key.private_hex;
  for (size_t i = 0; i < hex.size(); i += 2) blob.push_back(static_cast<UCHAR>(std::stoi(hex.substr(i, 2), nullptr, 16)));

  BCRYPT_ALG_HANDLE sha = nullptr, ecdsa = nullptr;
  UCHAR digest[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(sha, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), static_cast<ULONG>(text.size()),
                     0) != 0 ||
      BCryptFinishHash(hash, digest, 32, 0) != 0) {
    throw std::runtime_error("hash failed");
  }
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(sha, 0);
  BCRYPT_KEY_HANDLE k = nullptr;
  if (BCryptOpenAlgorithmProvider(&ecdsa, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPRIVATE_BLOB, &k, blob.data(), static_cast<ULONG>(blob.size()),
                          0) != 0) {
    throw std::runtime_error("key import failed");
  }
  std::string sig(64, '\0');
  ULONG got = 0;
  const NTSTATUS status =
      BCryptSignHash(k, nullptr, digest, 32, reinterpret_cast<PUCHAR>(sig.data()), 64, &got, 0);
  BCryptDestroyKey(k);
  BCryptCloseAlgorithmProvider(ecdsa, 0);
  if (status != 0 || got != 64) throw std::runtime_error("signing failed");
  return signature_file_text(pub.key_id, sig);
}

}  // namespace varnholt::test
