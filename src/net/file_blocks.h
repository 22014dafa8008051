#pragma once
// Reading a whole file in large blocks for the digest functions.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace varnholt {

// Bytes per block handed to `consume`.
inline constexpr size_t kFileBlockSize = 256 * 1024;
// Blocks the helper thread reads ahead of the caller at most.
inline constexpr size_t kFileBlocksAhead = 8;

// Reads `file` from its current position to its end and hands every block,
// in order, to `consume`. From `overlap_from` bytes on, a helper thread reads
// the next blocks while the caller consumes the current one, so reading and
// digesting run side by side. True only when every read succeeded, every
// `consume` returned true and exactly `expected_size` bytes were read: a
// file cut short (or grown) while it is read fails rather than yielding the
// digest of whatever happened to be there.
bool read_file_blocks(std::FILE* file, uint64_t expected_size,
                      const std::function<bool(const unsigned char*, size_t)>& consume,
                      uint64_t overlap_from = 4u * 1024 * 1024);

// SHA-256 (lower-case hex) of an open file of `size` bytes read to its end
// as above; "" when the read or the digest failed.
std::string sha256_of_open_file(std::FILE* file, uint64_t size);

}  // namespace varnholt
