#pragma once
// Builds the new version of a large file from the chunks an older local copy
// already holds and byte ranges fetched for the rest. The caller owns the
// output file and checks the finished file's digest before it is used.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/chunking.h"

namespace varnholt {

// Takes the next bytes of the output in order; false stops the build.
using ByteSink = std::function<bool(const char* data, size_t n)>;
// Fetches bytes [offset, offset + length) of the new file from the server and
// hands them to the sink in order; false when that range could not be had.
using RangeFetch = std::function<bool(uint64_t offset, uint64_t length, const ByteSink& sink)>;

struct ChunkedBuildResult {
  bool ok = false;
  uint64_t copied = 0;   // bytes taken from the old copy
  uint64_t fetched = 0;  // bytes received from the server
  std::string error;     // short English text when not ok
};

// Writes every piece of `plan` to `out` in file order: runs of the old copy at
// `old_copy`, and fetched ranges whose length must come out exact. Stops at
// the first failure or when `cancel` is raised.
ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const std::filesystem::path& old_copy,
                                        const ByteSink& out, const RangeFetch& fetch,
                                        const std::atomic<bool>& cancel);

}  // namespace varnholt
