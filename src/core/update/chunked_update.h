#pragma once
// Builds the new version of a large file from the chunks an older local copy
// already holds and byte ranges fetched for the rest. The caller owns the
// output file and checks the finished file's digest before it is used.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/update/chunking.h"
#include "core/update/download_faults.h"
#include "net/http_client.h"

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

// A local file the pieces of a plan are read from. The chunks of a file cut
// and hashed just before need no second look; those of a recorded index are
// each checked against the wanted digest as they are read.
struct ChunkSource {
  std::filesystem::path path;
  bool verify = false;
};

// The local files of a plan, by source number, and the index the plan
// follows (its digests check the chunks of a source to verify).
struct ChunkSources {
  std::vector<ChunkSource> files;
  const ChunkIndex* wanted = nullptr;
  // Called with the length of each local chunk that failed its check and
  // was fetched instead.
  std::function<void(uint64_t)> refetched;
};

// Writes every piece of `plan` to `out` in file order: runs of local files,
// and fetched ranges whose length must come out exact. A chunk of a verified
// source whose bytes are not the wanted ones (or cannot be read) is fetched
// instead; any other failure stops the build, as does a raised `cancel`.
ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const ChunkSources& sources, const ByteSink& out,
                                        const RangeFetch& fetch, const std::atomic<bool>& cancel);
// The same with one source, the old copy at `old_copy`, taken as it is.
ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const std::filesystem::path& old_copy,
                                        const ByteSink& out, const RangeFetch& fetch,
                                        const std::atomic<bool>& cancel);

// One changed file whose manifest entry names a chunk index.
struct ChunkedFile {
  std::string url;         // the whole file
  std::string chunks_url;  // its chunk index
  std::string sha256;      // of the whole new file
  uint64_t size = 0;
  std::filesystem::path dest;  // holds the old copy
  // The index's SHA-256 and size from the manifest; when given, an index that
  // does not match them exactly is never parsed. Empty/0 from an older
  // publisher: the index is then read within the same bounds, unchecked.
  std::string chunks_sha256;
  uint64_t chunks_size = 0;
};

class LocalChunks;

struct ChunkedUpdateHooks {
  std::function<void(uint64_t)> received;  // bytes received from the server
  // Called once a plan is made with the bytes the plan takes from the old
  // copy, and again with the negative amount when the build fails after that,
  // so a caller's byte total counts what is transferred.
  std::function<void(int64_t)> reused;
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
  int timeout_ms = 30000;
  HttpConnection* connection = nullptr;  // the worker's kept connection, for the index and every range
  // A build whose range request breaks off keeps its verified chunks and is
  // tried again after each of these pauses in turn; after the last (or a
  // cancel, or a write that failed) it ends with `broke_off` set to the
  // fault (none for a cancel), the chunks kept for the next cycle.
  std::vector<std::chrono::milliseconds> retry_pauses;
  std::optional<DownloadFault>* broke_off = nullptr;
  // Fetches each range in place of http_get_range (same contract) when set:
  // the update cycle goes to its other sources from there.
  std::function<bool(const std::string& url, uint64_t offset, uint64_t length, const HttpSink& sink,
                     const HttpOptions& options, std::string* error_out)>
      get_range;
  // The chunks of the other client files on disk, when known: taken where
  // the old copy lacks them (or there is none), and told of each index
  // fetched, for the record.
  LocalChunks* local = nullptr;
};

// The index text fetched for `file`, within the size its file allows and,
// when the manifest names them, exactly of the index's size and digest.
bool fetch_chunk_index(const ChunkedFile& file, HttpOptions options, std::string& out);

// Brings `dest` to the new version from the chunks its old copy (and the
// other local files of `hooks.local`) hold and range requests for the rest. True only when `dest` was replaced by a file
// whose SHA-256 is the manifest's; on false `dest` is as it was and the caller
// fetches the file whole (a bad index, a server that ignores ranges, nothing
// in common with the old copy, an index larger than chunk_index_max_bytes
// allows, a plan that chunk_plan_worthwhile refuses, any mismatch) unless
// `broke_off` was set: the file then counts as not done this time and goes on
// from its kept chunks.
bool update_by_chunks(const ChunkedFile& file, const ChunkedUpdateHooks& hooks);

}  // namespace varnholt
