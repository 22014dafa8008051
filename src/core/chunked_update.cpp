/*
 * Carries out a chunk plan piece by piece, sending old-copy bytes and fetched bytes to one sink in
 * output order. Any failure ends the build with an error text, and bytes already handed to the
 * sink stay there.
 */
#include "core/chunked_update.h"

#include <fstream>
#include <vector>

namespace varnholt {

ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const std::filesystem::path& old_copy,
                                        const ByteSink& out, const RangeFetch& fetch,
                                        const std::atomic<bool>& cancel) {
  ChunkedBuildResult r;
  std::ifstream old(old_copy, std::ios::binary);
  if (!old) {
    r.error = "Cannot read the old copy";
    return r;
  }
  std::vector<char> buffer(1 << 20);
  uint64_t written = 0;
  for (const ChunkPiece& piece : plan.pieces) {
    if (cancel.load()) {
      r.error = "Cancelled";
      return r;
    }
    // The sink only appends, so a gap or overlap in the plan would shift every later byte.
    if (piece.offset != written) {
      r.error = "Plan out of order";
      return r;
    }
    if (piece.from_old) {
      old.clear();
      old.seekg(static_cast<std::streamoff>(piece.old_offset));
      uint64_t left = piece.length;
      while (left > 0) {
        // With the 1 MiB buffer, a run of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        // The old copy may have changed since it was cut: a short read fails
        // the build instead of writing a hole.
        if (!old.read(buffer.data(), static_cast<std::streamsize>(n)) || !out(buffer.data(), n)) {
          r.error = "Cannot copy from the old copy";
          return r;
        }
        left -= n;
      }
      r.copied += piece.length;
    } else {
      uint64_t got = 0;
      bool sink_ok = true;
      const bool fetched = fetch(piece.offset, piece.length, [&](const char* data, size_t n) {
        // Surplus bytes are refused before they reach the sink. sink_ok keeps that refusal even if
        // the fetch reports success.
        if (got + n > piece.length || !out(data, n)) return sink_ok = false;
        got += n;
        return true;
      });
      r.fetched += got;
      // A range that ends early also fails, since got then stays below the piece's length.
      if (!fetched || !sink_ok || got != piece.length) {
        r.error = cancel.load() ? "Cancelled" : "Range request failed";
        return r;
      }
    }
    written += piece.length;
  }
  r.ok = true;
  return r;
}

}  // namespace varnholt
