#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace varnholt {

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in large
// blocks (large files on a helper thread, beside the digest); "" when the
// file is not a regular file, cannot be read, or does not end where its size
// said when it was opened (truncated or grown meanwhile).
std::string sha256_file_hex(const std::filesystem::path& path);

// SHA-256 of bytes fed in any number of pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void update(const void* data, size_t n);
  // The digest as 64 lower-case hexadecimal digits; "" when the platform's
  // hash failed. The hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnholt
