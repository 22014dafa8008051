#pragma once
// Content-defined chunking of large client files, shared by the publisher and
// the launcher. A gear hash rolls over the bytes and a chunk ends where the
// hash has enough zero bits, so an insertion or a deletion moves only the cut
// points around it: the chunks after it are cut, and hashed, as before. An
// index lists each chunk's offset, length and SHA-256; a launcher that holds
// an older copy of a file copies the chunks it already has and fetches only
// the rest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnholt {

// One parameter set. The version names the gear table and the cut rule; the
// sizes are part of the set too, and an index names all four, so a launcher
// cuts its old copy exactly as the publisher cut the new file. The default is
// the first set publishers wrote (chunks of 256 KiB on average): launchers
// still read indexes of it.
struct ChunkParams {
  int version = 1;
  uint32_t min_size = 64 * 1024;
  uint32_t avg_size = 256 * 1024;
  uint32_t max_size = 1024 * 1024;
  bool operator==(const ChunkParams&) const = default;
};

// The set new indexes are cut with: chunks of 16 KiB on average, so a small
// edit costs about its own size and one chunk, not a quarter of a MiB.
constexpr ChunkParams kSmallChunkParams{1, 4 * 1024, 16 * 1024, 64 * 1024};

// Files smaller than this are always fetched whole.
constexpr uint64_t kChunkedFileMinSize = 4ull * 1024 * 1024;
// The largest index a launcher reads: 40 bytes a chunk at 64 KiB chunks of a
// 64 GiB file, with room to spare.
constexpr size_t kChunkIndexMaxBytes = 64u * 1024 * 1024;

// The largest index a launcher reads for a file of `file_size` bytes: room
// for an entry of every 2 KiB of the file (half the smallest average chunk a
// parameter set may name), never more than kChunkIndexMaxBytes. An index is
// read whole into memory, so a file's size, not the server, bounds it.
size_t chunk_index_max_bytes(uint64_t file_size);

bool chunk_params_supported(const ChunkParams& params);

// Finds cut points in a stream fed in blocks of any size; the cut points
// depend only on the bytes, never on how they were split into blocks.
class ChunkCutter {
 public:
  explicit ChunkCutter(const ChunkParams& params);
  // Scans data[0..n) and returns how many of those bytes belong to the current
  // chunk; `cut` is set when the chunk ends after them.
  size_t scan(const uint8_t* data, size_t n, bool& cut);

 private:
  ChunkParams params_;
  uint64_t mask_small_, mask_large_;
  uint64_t hash_ = 0;
  uint32_t length_ = 0;  // bytes of the current chunk seen so far
};

struct Chunk {
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct ChunkIndex {
  ChunkParams params;
  uint64_t size = 0;  // the whole file
  std::vector<Chunk> chunks;
};

// Cuts and hashes a whole file. False when it cannot be read to its end.
bool chunk_file(const std::filesystem::path& path, const ChunkParams& params, std::vector<Chunk>& out);
// Cuts and hashes bytes in memory (the publisher's tests and small tools).
std::vector<Chunk> chunk_bytes(const uint8_t* data, size_t n, const ChunkParams& params);

// The index as served, in one of two forms of one JSON object:
//   {"chunking": {"version", "min", "avg", "max"}, "size": N, ...}
// with either "chunks": [{"offset", "length", "sha256"}, ...] (the first
// form, about 110 bytes a chunk) or "lengths": [...] with "digests": the
// chunks' SHA-256 values, 32 bytes each, one after another in one base64
// text (the compact form, about 50 bytes a chunk, which new indexes use: at
// small chunks the index is a fair part of what a small patch costs).
std::string chunk_index_json(const ChunkIndex& index);
std::string compact_chunk_index_json(const ChunkIndex& index);
// Reads an index of either form and checks it: a known parameter set, chunks
// that follow one another from offset 0 and add up to `size`, lengths within
// the set's bounds (the last may be shorter), digests of 64 lower-case hex
// digits (of 32 bytes each in the compact form).
bool read_chunk_index(const std::string& text, ChunkIndex& out, std::string* error_out);

// How to build the new file: runs of bytes copied from local files (the old
// copy of the file, or any other client file that holds the same chunks), and
// runs fetched from the server. Fetched chunks are merged into one range where
// they touch, and also across a local run shorter than kChunkRangeGapBytes: a
// few bytes more cost less than one more request.
struct ChunkPiece {
  uint64_t offset = 0;      // in the new file
  uint64_t length = 0;
  bool from_old = false;    // from a local file
  uint64_t old_offset = 0;  // when from_old: where the run starts in that file
  uint32_t source = 0;      // when from_old: which local file (0: the old copy)
};

struct ChunkPlan {
  std::vector<ChunkPiece> pieces;  // in file order, covering the whole file
  uint64_t fetch_bytes = 0;        // what the server has to send
};

constexpr uint64_t kChunkRangeGapBytes = 64 * 1024;
// A plan worth following needs at most this many range requests...
constexpr size_t kChunkPlanMaxRanges = 64;

// Where a chunk of the new file lies in a local file.
struct LocalChunk {
  uint32_t source = 0;
  uint64_t offset = 0;
};
// Says where a wanted chunk (by digest and length) is held locally, if it is.
using ChunkLocator = std::function<bool(const Chunk& wanted, LocalChunk& found)>;

ChunkPlan plan_chunked_update(const ChunkLocator& locate, const ChunkIndex& wanted);
// The plan against the chunks of one old copy (source 0).
ChunkPlan plan_chunked_update(const std::vector<Chunk>& old_chunks, const ChunkIndex& wanted);

// ...and fetches at most three quarters of the file; any other plan (or one
// that reuses nothing) is slower than one request for the whole file.
bool chunk_plan_worthwhile(const ChunkPlan& plan, uint64_t file_size);

}  // namespace varnholt
