#pragma once
// SHA-256 of a file while it is written, so that a download is checked
// without reading its whole file again once it is complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace varnholt {

// With `follow`, a helper thread reads the bytes back from the file (a handle
// of its own, at offsets) as soon as they were written and flushed to the
// system, and digests them: the writer hands over nothing but where the file
// now ends, and never waits for the digest. Without it (not asked for, or the
// second handle or the thread could not be had) the writer's bytes are
// digested on its own thread as they are handed over.
class WrittenFileDigest {
 public:
  // `file`: the stream the bytes are written to; `path`: its name, read for
  // kept bytes only when nothing follows the file.
  WrittenFileDigest(std::FILE* file, const std::filesystem::path& path, bool follow);
  ~WrittenFileDigest();
  WrittenFileDigest(const WrittenFileDigest&) = delete;
  WrittenFileDigest& operator=(const WrittenFileDigest&) = delete;

  // The file holds `size` bytes from an earlier run ahead of what will be
  // written now: they come first in the digest. False when they cannot be
  // read (the digest is then of no use).
  bool kept(uint64_t size);
  // `n` bytes at `data` were written and flushed from the stream, and the
  // file now ends at `end`.
  void wrote(const void* data, size_t n, uint64_t end);
  // The digest of the file up to its last `end`, as 64 lower-case
  // hexadecimal digits; "" when those bytes could not all be read back or
  // the hash failed. Spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnholt
