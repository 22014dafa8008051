#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "net/sha256.h"

namespace varnholt {

std::string sha256_file_hex(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return {};
  std::setvbuf(f, nullptr, _IONBF, 0);  // reads are already 64 KiB blocks
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    std::fclose(f);
    return {};
  }
  DWORD object_len = 0, got = 0;
  BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_len), sizeof(object_len), &got, 0);
  std::vector<UCHAR> object(object_len);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, object.empty() ? nullptr : object.data(), object_len, nullptr,
                                       0, 0))) {
    BCryptCloseAlgorithmProvider(alg, 0);
    std::fclose(f);
    return {};
  }
  bool ok = true;
  std::vector<UCHAR> buffer(65536);
  while (ok) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0) ok = BCRYPT_SUCCESS(BCryptHashData(hash, buffer.data(), static_cast<ULONG>(n), 0));
    if (n < buffer.size()) {
      if (std::ferror(f)) ok = false;  // a read error is not the end of the file
      break;
    }
  }
  UCHAR digest[32] = {};
  if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 32, 0));
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  std::fclose(f);
  if (!ok) return {};
  std::string out;
  out.reserve(64);
  for (UCHAR b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace varnholt
