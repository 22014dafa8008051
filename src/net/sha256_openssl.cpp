#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "net/sha256.h"

namespace varnholt {

std::string sha256_file_hex(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  FILE* f = std::fopen(path.c_str(), "rbe");  // "e": close-on-exec
  if (!f) return {};
  std::setvbuf(f, nullptr, _IONBF, 0);  // reads are already 64 KiB blocks
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(65536);
  while (ok) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0) ok = EVP_DigestUpdate(ctx, buffer.data(), n) == 1;
    if (n < buffer.size()) {
      if (std::ferror(f)) ok = false;  // a read error is not the end of the file
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
  if (ctx) EVP_MD_CTX_free(ctx);
  std::fclose(f);
  if (!ok) return {};
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < 32; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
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
