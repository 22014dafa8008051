#pragma once
// The chunks that the client files already on disk hold, so a chunked update
// takes a chunk from any of them, not only from the old copy of the file it
// builds: a renamed, split or merged archive costs only its new bytes.
//
// The launcher keeps, in its configuration folder, the chunk index of each
// large client file of the last release it finished (placed or found
// current), with the file's size and last write time then:
// "local_chunks/record.json" and the index texts beside it, each named by its
// digest. A cycle takes a file's index only while the file is unchanged since,
// so no local file is cut or hashed to find its chunks; each chunk is still
// checked against its digest when it is read, and fetched when it fails.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/update/chunking.h"
#include "net/http_client.h"

namespace varnholt {

// A client file in place at the end of a cycle whose manifest entry names a
// chunk index by its digest.
struct ChunkedFileInPlace {
  std::string path;  // as the manifest names it
  std::filesystem::path dest;
  std::string chunks_url, chunks_sha256;
  uint64_t chunks_size = 0;
  uint64_t size = 0;  // of the file
};

class LocalChunks {
 public:
  // The record of `config_dir` for the client files under `base_dir`.
  LocalChunks(const std::filesystem::path& config_dir, const std::filesystem::path& base_dir);
  // Takes the recorded indexes whose files are unchanged. The files of
  // `changing` (manifest paths this cycle replaces) are no source for other
  // files, since their worker may replace them while others read; each keeps
  // its own index for its own update (own_chunks).
  void load(const std::vector<std::string>& changing);

  bool empty() const { return table_.empty() && own_.empty(); }
  // The files find() names, source 1 first.
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Where a chunk of that digest and length lies in one of files(); its
  // source number counts from 1.
  bool find(const Chunk& wanted, LocalChunk& found) const;
  // The recorded chunks of `dest` (the old copy an update replaces) while it
  // is unchanged since they were recorded, when they were cut with `params`;
  // null otherwise. They stay as they are while this table lives.
  const std::vector<Chunk>* own_chunks(const std::filesystem::path& dest, const ChunkParams& params) const;

  // An index text a chunked update fetched and found to be the one its
  // manifest names (and read as a valid index of a file of `file_size`
  // bytes), or refused: kept for record() (any worker may call).
  void learned(const std::string& index_sha256, const std::string& text, uint64_t file_size);
  void refused(const std::string& index_sha256);

  // Rewrites the record for `in_place`, the files of a finished cycle: an
  // index learned in this cycle or recorded before is kept, any other is
  // fetched (once, and checked against its digest; one refused in the cycle
  // is not asked for again). Indexes no file names any more are removed.
  void record(const std::vector<ChunkedFileInPlace>& in_place, const HttpOptions& options) const;

 private:
  struct Entry {
    uint64_t key = 0;  // the digest's first 64 bits
    uint32_t source = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
  };
  std::filesystem::path config_dir_, base_dir_;
  std::vector<std::filesystem::path> files_;
  std::vector<Entry> table_;                             // sorted by key
  std::map<std::string, ChunkIndex> own_;  // by destination key
  mutable std::mutex mutex_;
  struct Learned {
    std::string text;
    uint64_t file_size = 0;  // of the file it was read for
  };
  std::map<std::string, Learned> learned_;
  std::set<std::string> refused_;
};

// The folder of the record, in the launcher's configuration folder.
std::filesystem::path local_chunks_dir(const std::filesystem::path& config_dir);

}  // namespace varnholt
