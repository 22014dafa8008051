/*
 * Computes SHA-256 with OpenSSL's EVP interface, for a whole file or for bytes fed in pieces. The
 * file function passes the open file and its size to sha256_of_open_file; the hasher keeps a
 * digest context and an `ok` flag. Once a step fails, `ok` stays false, later updates do nothing
 * and finish_hex returns "".
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>

#include "net/file_blocks.h"
#include "net/sha256.h"

namespace varnholt {

std::string sha256_file_hex(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");  // "e": close-on-exec
  if (!f) return {};
  struct stat st {};
  std::string digest;
  // The check is made on the open descriptor, not the path, so type and size belong to the very
  // file that is read.
  if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) digest = sha256_of_open_file(f, st.st_size);
  std::fclose(f);
  return digest;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, size_t n) {
  if (state_ && state_->ok && n > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, n) == 1;
}

std::string Sha256Hasher::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = state_ && state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &len) == 1 && len == 32;
  // EVP_DigestFinal_ex ends the context's use, so clearing the flag keeps later calls away from
  // it.
  if (state_) state_->ok = false;
  if (!ok) return {};
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < 32; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace varnholt
