/*
 * Keeps a record of which chunks the client files on disk hold and answers lookups from it. load()
 * reads the record, drops files whose size or write time changed, and spreads the rest over two
 * stores: a sorted table that find() searches, and own_, which own_chunks() reads for files about
 * to be replaced. During the cycle learned() and refused() collect index results under the mutex.
 * record() then uses them, with the index texts already on disk, to write the record the next
 * load() starts from.
 */
#include "core/update/local_chunks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/update/chunked_update.h"
#include "core/update/manifest_paths.h"
#include "net/sha256.h"
#include "platform/files.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace varnholt {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr uint64_t kRecordMaxBytes = 16u << 20;

fs::path record_path(const fs::path& config_dir) { return local_chunks_dir(config_dir) / "record.json"; }
fs::path index_path(const fs::path& config_dir, const std::string& sha256) {
  return local_chunks_dir(config_dir) / (sha256 + ".json");
}

bool is_hex_digest(const std::string& s) {
  // The digest becomes a file name in index_path, so read_kept_index and record() test it before a
  // path is built from it; 64 hex digits leave no room for separators or dots.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file's size and last write time, which say whether it changed since.
bool file_stamp(const fs::path& p, uint64_t& size, int64_t& mtime) {
  if (!regular_file_size(p, size)) return false;
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return false;
  // Raw ticks of the file clock, good only for an equality test against another stamp taken by
  // this function.
  mtime = static_cast<int64_t>(t.time_since_epoch().count());
  return true;
}

uint64_t key_of(const std::string& hex) {
  uint64_t v = 0;
  // Sixteen hex digits of 4 bits fill the 64-bit key: a digest starting with fourteen zeros and
  // "ff" gives 255. Letters must be lower-case for the arithmetic to hold.
  for (size_t i = 0; i < 16 && i < hex.size(); ++i) {
    const char c = hex[i];
    v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

std::string sha256_of(const std::string& text) {
  Sha256Hasher h;
  h.update(text.data(), text.size());
  return h.finish_hex();
}

// The index text kept under its digest, only when it still is that text.
bool read_kept_index(const fs::path& config_dir, const std::string& sha256, uint64_t file_size, std::string& text) {
  std::vector<uint8_t> bytes;
  if (!is_hex_digest(sha256) || !read_file_bytes(index_path(config_dir, sha256), bytes, chunk_index_max_bytes(file_size)))
    return false;
  text.assign(bytes.begin(), bytes.end());
  // A cut or altered text hashes differently and counts as not kept, so load() skips the file and
  // record() looks for the index elsewhere.
  return sha256_of(text) == sha256;
}

// The record's files: manifest path, size, last write time and index digest.
struct RecordEntry {
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string index;
};

std::vector<RecordEntry> read_record(const fs::path& config_dir) {
  std::vector<RecordEntry> out;
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(record_path(config_dir), bytes, kRecordMaxBytes)) return out;
  // With exceptions turned off, broken JSON yields a discarded value, which is no object, and the
  // record reads as empty.
  const Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return out;
  for (const Json& f : doc["files"]) {
    if (!f.is_object()) continue;
    const auto path = f.find("path"), size = f.find("size"), mtime = f.find("mtime"), index = f.find("index");
    // An entry with a missing or mistyped member is skipped alone. The write time may be negative,
    // so it takes signed integers where the size does not.
    if (path == f.end() || !path->is_string() || size == f.end() || !size->is_number_unsigned() ||
        mtime == f.end() || !mtime->is_number_integer() || index == f.end() || !index->is_string())
      continue;
    out.push_back({path->get<std::string>(), size->get<uint64_t>(), mtime->get<int64_t>(), index->get<std::string>()});
  }
  return out;
}

}  // namespace

fs::path local_chunks_dir(const fs::path& config_dir) { return config_dir / "local_chunks"; }

LocalChunks::LocalChunks(const fs::path& config_dir, const fs::path& base_dir)
    : config_dir_(config_dir), base_dir_(base_dir) {}

void LocalChunks::load(const std::vector<std::string>& changing) {
  const fs::path& config_dir = config_dir_;
  const fs::path& base_dir = base_dir_;
  std::set<std::string> changing_keys;
  // Both sides go through the same normalising and key functions, so a path spelled differently in
  // the manifest and the record can still match.
  for (const std::string& p : changing) changing_keys.insert(manifest_destination_key(normal_manifest_path(p)));
  for (const RecordEntry& r : read_record(config_dir)) {
    const std::string normal = normal_manifest_path(r.path);
    fs::path dest;
    uint64_t size = 0;
    int64_t mtime = 0;
    // Only a client file, only while it is as it was when recorded.
    if (normal.empty() || !manifest_destination(base_dir, normal, dest) || !file_stamp(dest, size, mtime) ||
        size != r.size || mtime != r.mtime)
      continue;
    std::string text;
    ChunkIndex index;
    if (!read_kept_index(config_dir, r.index, r.size, text) || !read_chunk_index(text, index, nullptr) ||
        index.size != r.size)
      continue;
    const std::string key = manifest_destination_key(normal);
    if (changing_keys.count(key)) {
      own_[key] = std::move(index);
      continue;
    }
    files_.push_back(dest);
    // Taken after the push, so the first file gets source 1 and its path is files_[0]; 0 stays
    // free for the old copy.
    const auto source = static_cast<uint32_t>(files_.size());
    for (const Chunk& c : index.chunks) table_.push_back(Entry{key_of(c.sha256), source, c.length, c.offset});
  }
  // find() needs the keys in order for its binary search. Ordering equal keys by source, then
  // offset, makes it return the earliest file and the lowest offset.
  std::sort(table_.begin(), table_.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : (a.source != b.source ? a.source < b.source : a.offset < b.offset);
  });
}

bool LocalChunks::find(const Chunk& wanted, LocalChunk& found) const {
  const uint64_t key = key_of(wanted.sha256);
  auto it = std::lower_bound(table_.begin(), table_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
  for (; it != table_.end() && it->key == key; ++it) {
    // Equal keys lie side by side, so an entry of another length is passed over and the search
    // goes on within the run.
    if (it->length != wanted.length) continue;
    // The first 64 bits name the chunk here; the whole digest is checked on
    // the bytes before they are used.
    found = LocalChunk{it->source, it->offset};
    return true;
  }
  return false;
}

const std::vector<Chunk>* LocalChunks::own_chunks(const fs::path& dest, const ChunkParams& params) const {
  const std::string rel = path_to_utf8(dest.lexically_relative(base_dir_));
  auto it = own_.find(manifest_destination_key(normal_manifest_path(rel)));
  // Chunks cut with other parameters have other boundaries and would hardly match the wanted
  // index, so they count as none.
  if (it == own_.end() || !(it->second.params == params)) return nullptr;
  return &it->second.chunks;
}

void LocalChunks::learned(const std::string& index_sha256, const std::string& text, uint64_t file_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  learned_[index_sha256] = Learned{text, file_size};
}

void LocalChunks::refused(const std::string& index_sha256) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.insert(index_sha256);
}

void LocalChunks::record(const std::vector<ChunkedFileInPlace>& in_place, const HttpOptions& options) const {
  // Held to the end, fetches included: a learned() or refused() call from another thread waits
  // until the record is done.
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path dir = local_chunks_dir(config_dir_);
  std::error_code ec;
  Json files = Json::array();
  std::set<std::string> kept;
  for (const ChunkedFileInPlace& f : in_place) {
    uint64_t size = 0;
    int64_t mtime = 0;
    // A file whose size is not the manifest's is left out, since the index would not describe its
    // bytes.
    if (!is_hex_digest(f.chunks_sha256) || !file_stamp(f.dest, size, mtime) || size != f.size) continue;
    std::string text;
    const bool known = read_kept_index(config_dir_, f.chunks_sha256, f.size, text);
    if (!known) {
      auto hit = learned_.find(f.chunks_sha256);
      // An index read in this cycle for a file of this size is not read again.
      const bool read_already = hit != learned_.end() && hit->second.file_size == f.size;
      // A learned text spares the request even when it was read for a file of another size; it is
      // then parsed again below and must name this file's size.
      if (hit != learned_.end()) {
        text = hit->second.text;
      } else if (refused_.count(f.chunks_sha256) ||
                 !fetch_chunk_index(ChunkedFile{"", f.chunks_url, "", f.size, f.dest, f.chunks_sha256, f.chunks_size},
                                    options, text)) {
        continue;
      }
      ChunkIndex index;
      if (!read_already && (!read_chunk_index(text, index, nullptr) || index.size != f.size)) continue;
      fs::create_directories(dir, ec);
      // The index text goes to disk before its file enters the list, so a failed write leaves the
      // file out of the record.
      if (!write_file_atomically(index_path(config_dir_, f.chunks_sha256), text, false)) continue;
    }
    kept.insert(f.chunks_sha256);
    files.push_back(Json{{"path", f.path}, {"size", size}, {"mtime", mtime}, {"index", f.chunks_sha256}});
  }
  // With nothing to record and no folder yet, none is created. Where the folder exists, an empty
  // list is still written and replaces the earlier entries.
  if (files.empty() && !fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  write_file_atomically(record_path(config_dir_), Json{{"files", std::move(files)}}.dump(), false);
  // Indexes of files no longer recorded.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".json" || name == "record.json") continue;
    // The stem of an index file is its digest, the same text that `kept` holds. A failed removal
    // reports into its own error code, so it does not end the loop.
    if (!kept.count(path_to_utf8(name.stem()))) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace varnholt
