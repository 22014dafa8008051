/*
 * Computes SHA-256 on Windows, for a whole file or for bytes fed in pieces. The file function
 * opens the file and hands its size at that moment to sha256_of_open_file, while the hasher drives
 * a CNG hash object. The hasher's `ok` flag carries any failure from the constructor or an update
 * through to finish_hex, which then returns "", so callers need to check only the digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/file_blocks.h"
#include "net/sha256.h"

namespace varnholt {

std::string sha256_file_hex(const std::filesystem::path& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return {};
  // The 64-bit variant, so that sizes of 2 GiB and more are reported in full.
  struct _stat64 st {};
  std::string digest;
  if (_fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
    digest = sha256_of_open_file(f, static_cast<uint64_t>(st.st_size));
  }
  std::fclose(f);
  return digest;
}

struct Sha256Hasher::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Working memory of `hash`: it must stay allocated and unmoved until the hash is destroyed,
  // which holds because the destructor's body runs before the members go.
  std::vector<UCHAR> object;
  bool ok = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&s.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    s.alg = nullptr;
    return;
  }
  DWORD object_len = 0, got = 0;
  BCryptGetProperty(s.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_len), sizeof(object_len), &got, 0);
  s.object.resize(object_len);
  s.ok = BCRYPT_SUCCESS(
      BCryptCreateHash(s.alg, &s.hash, s.object.empty() ? nullptr : s.object.data(), object_len, nullptr, 0, 0));
  if (!s.ok) s.hash = nullptr;
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, size_t n) {
  const auto* p = static_cast<const UCHAR*>(data);
  // A moved-from hasher has no state, so updates to it do nothing.
  while (state_ && state_->ok && n > 0) {
    // CNG takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5 GiB becomes
    // 1, 1 and 0.5.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<UCHAR*>(p), piece, 0));
    p += piece;
    n -= piece;
  }
}

std::string Sha256Hasher::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  UCHAR digest[32] = {};
  const bool ok = state_ && state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, 32, 0));
  // Spent from here on: later updates are ignored and a second call returns "".
  if (state_) state_->ok = false;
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
