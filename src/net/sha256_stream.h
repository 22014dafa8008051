#pragma once
// SHA-256 of bytes handed over as they arrive, for a download that is
// checked without reading its file again.
#include <cstddef>
#include <memory>
#include <string>

namespace varnholt {

// Copies each piece into blocks that a helper thread digests, so the thread
// that receives goes on at once; without the helper (not asked for, or it
// could not be started) the pieces are digested on the caller's thread. At
// most a few blocks wait at any time: a caller faster than the digest waits.
class Sha256Stream {
 public:
  explicit Sha256Stream(bool helper_thread);
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, size_t n);
  // The digest of every byte handed over, as 64 lower-case hexadecimal
  // digits; "" when the hash failed. The stream is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnholt
