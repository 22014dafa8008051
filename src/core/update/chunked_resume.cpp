/*
 * Lets a chunked build that broke off go on from the bytes it already wrote. The sidecar ties the
 * partial output to one manifest entry, and the kept bytes are hashed again chunk by chunk against
 * the index before they count. The caller gets a file positioned for appending, a digest already
 * fed with those bytes and their count, which plan_from then uses to trim the plan. The sidecar
 * has to be written before the partial file, since a part without a matching one is not resumed.
 */
#include "core/update/chunked_resume.h"

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/read_file.h"

namespace varnholt {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSidecarMaxBytes = 16 * 1024;

std::string sidecar_text(const ChunkedFile& f) {
  return nlohmann::json{{"url", f.url}, {"chunks_url", f.chunks_url}, {"size", f.size}, {"sha256", f.sha256}}.dump();
}

bool sidecar_names(const fs::path& meta, const ChunkedFile& f) {
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(meta, bytes, kSidecarMaxBytes)) return false;
  // Parsing without exceptions turns a damaged sidecar into a discarded value, which is no object
  // and so matches nothing.
  const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  return j.is_object() && j == nlohmann::json::parse(sidecar_text(f));
}

// The length of the longest run of whole chunks from the start of `part`
// that match `index`, each fed to `digest`.
uint64_t verified_prefix(const fs::path& part, uint64_t size, const ChunkIndex& index, Sha256Hasher& digest) {
  std::ifstream in(part, std::ios::binary);
  if (!in) return 0;
  std::vector<char> buffer;
  uint64_t have = 0;
  for (const Chunk& c : index.chunks) {
    if (c.offset != have || c.offset + c.length > size) break;
    buffer.resize(c.length);
    if (!in.read(buffer.data(), static_cast<std::streamsize>(c.length))) break;
    Sha256Hasher one;
    one.update(buffer.data(), buffer.size());
    if (one.finish_hex() != c.sha256) break;
    // Fed only after the chunk has passed, so the digest covers exactly the `have` bytes.
    digest.update(buffer.data(), buffer.size());
    have += c.length;
  }
  return have;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path chunks_part_path(const fs::path& dest) {
  fs::path p = dest;
  p += ".chunks.part";
  return p;
}

fs::path chunks_meta_path(const fs::path& dest) {
  fs::path p = dest;
  p += ".chunks.part.meta";
  return p;
}

bool write_chunks_sidecar(const ChunkedFile& file) {
  return write_file_atomically(chunks_meta_path(file.dest), sidecar_text(file), false);
}

std::FILE* open_kept_chunks(const ChunkedFile& file, const ChunkIndex& index, Sha256Hasher& digest, uint64_t& have) {
  have = 0;
  const fs::path part = chunks_part_path(file.dest);
  if (!sidecar_names(chunks_meta_path(file.dest), file)) return nullptr;
  uint64_t size = 0;
  std::FILE* kept = open_kept_file_for_append(part, size);  // a regular file of ours, never a link
  if (!kept) return nullptr;
  std::fclose(kept);
  Sha256Hasher hashed;
  const uint64_t good = verified_prefix(part, size, index, hashed);
  if (good == 0 || good >= file.size) return nullptr;  // nothing kept, or nothing left to build
  std::error_code ec;
  // With chunks of 100 bytes and a part of 250, `good` is 200 and the last 50 bytes are cut off.
  if (good != size) fs::resize_file(part, good, ec);  // a piece half written when it broke off
  if (ec) return nullptr;
  kept = open_kept_file_for_append(part, size);
  if (!kept) return nullptr;
  // Appending at any other length would put the next bytes at the wrong offset.
  if (size != good) {
    std::fclose(kept);
    return nullptr;
  }
  // Set only on success: after a nullptr the caller's digest is still untouched for a fresh build.
  digest = std::move(hashed);
  have = good;
  return kept;
}

void drop_kept_chunks(const fs::path& dest) {
  remove_quietly(chunks_part_path(dest));
  remove_quietly(chunks_meta_path(dest));
}

ChunkPlan plan_from(const ChunkPlan& plan, uint64_t from) {
  ChunkPlan out;
  for (const ChunkPiece& p : plan.pieces) {
    if (p.offset + p.length <= from) continue;
    ChunkPiece q = p;
    // With `from` 120, a piece at 100 of length 50 and old offset 400 becomes 120, 30 and 420.
    if (q.offset < from) {
      const uint64_t skip = from - q.offset;
      q.offset = from;
      q.length -= skip;
      if (q.from_old) q.old_offset += skip;
    }
    if (!q.from_old) out.fetch_bytes += q.length;
    out.pieces.push_back(q);
  }
  return out;
}

}  // namespace varnholt
