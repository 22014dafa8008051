#include "core/update/chunked_update.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "net/http_client.h"
#include "net/sha256.h"
#include "platform/files.h"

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
    if (piece.offset != written) {
      r.error = "Plan out of order";
      return r;
    }
    if (piece.from_old) {
      old.clear();
      old.seekg(static_cast<std::streamoff>(piece.old_offset));
      uint64_t left = piece.length;
      while (left > 0) {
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
        if (got + n > piece.length || !out(data, n)) return sink_ok = false;
        got += n;
        return true;
      });
      r.fetched += got;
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

namespace {

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The index text fetched for `file`, within the size its file allows and, when
// the manifest names them, exactly of the index's size and digest.
bool fetch_chunk_index(const ChunkedFile& file, HttpOptions options, std::string& out) {
  const size_t cap = chunk_index_max_bytes(file.size);
  const bool named = !file.chunks_sha256.empty();
  if (named && (!is_hex_digest(file.chunks_sha256) || file.chunks_size == 0 || file.chunks_size > cap)) return false;
  options.max_body_bytes = named ? file.chunks_size : cap;
  HttpResult answer = http_get_string(file.chunks_url, "", options);
  if (!answer.ok) return false;
  if (named) {
    if (answer.body.size() != file.chunks_size) return false;
    Sha256Hasher digest;
    digest.update(answer.body.data(), answer.body.size());
    if (digest.finish_hex() != file.chunks_sha256) return false;
  }
  out = std::move(answer.body);
  return true;
}

}  // namespace

bool update_by_chunks(const ChunkedFile& file, const ChunkedUpdateHooks& hooks) {
  if (file.chunks_url.empty() || file.sha256.empty() || file.size < kChunkedFileMinSize) return false;
  uint64_t old_size = 0;
  if (!regular_file_size(file.dest, old_size) || old_size == 0) return false;

  HttpOptions options;
  options.timeout_ms = hooks.timeout_ms;
  options.cancel = hooks.cancel;
  options.stop = hooks.stop;
  options.connection = hooks.connection;
  std::string text;
  ChunkIndex index;
  // An index for another size describes another file: fetch it whole.
  if (!fetch_chunk_index(file, options, text) || !read_chunk_index(text, index, nullptr) || index.size != file.size)
    return false;
  text = std::string();

  // Cutting and hashing the old copy is the expensive part; it runs on the
  // worker's own thread, outside every lock.
  std::vector<Chunk> old_chunks;
  if (!chunk_file(file.dest, index.params, old_chunks)) return false;
  const ChunkPlan plan = plan_chunked_update(old_chunks, index);
  // Nothing in common, too many ranges or most of the file: one request for
  // the whole file is cheaper.
  if (!chunk_plan_worthwhile(plan, file.size)) return false;
  const uint64_t reused = file.size - plan.fetch_bytes;
  if (hooks.reused) hooks.reused(static_cast<int64_t>(reused));

  std::filesystem::path part = file.dest;
  part += ".chunks.part";
  std::FILE* out = create_fresh_file(part);
  bool ok = out != nullptr;
  if (ok) {
    Sha256Hasher digest;
    const ByteSink write = [&](const char* data, size_t n) {
      digest.update(data, n);
      return std::fwrite(data, 1, n, out) == n;
    };
    const RangeFetch fetch = [&](uint64_t offset, uint64_t length, const ByteSink& sink) {
      return http_get_range(
          file.url, offset, length,
          [&](const char* data, size_t n) {
            if (hooks.received) hooks.received(n);
            return sink(data, n);
          },
          options, nullptr);
    };
    static const std::atomic<bool> never{false};
    const ChunkedBuildResult built =
        assemble_from_chunks(plan, file.dest, write, fetch, hooks.cancel ? *hooks.cancel : never);
    ok = built.ok && !raised(hooks.stop);
    ok = (std::fflush(out) == 0) && ok;
    ok = (std::fclose(out) == 0) && ok;
    // The whole file is checked as a download would be before it replaces
    // the old copy.
    ok = ok && digest.finish_hex() == file.sha256 && replace_file(part, file.dest);
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    if (hooks.reused) hooks.reused(-static_cast<int64_t>(reused));
  }
  return ok;
}

}  // namespace varnholt
