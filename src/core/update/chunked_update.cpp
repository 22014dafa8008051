#include "core/update/chunked_update.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "core/update/chunked_resume.h"
#include "core/update/resumable_download.h"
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
  // A plan may start past bytes an earlier try already wrote.
  uint64_t written = plan.pieces.empty() ? 0 : plan.pieces.front().offset;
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

  const std::filesystem::path part = chunks_part_path(file.dest);
  bool received_any = false;  // any byte of a range in this call
  for (size_t attempt = 0;; ++attempt) {
    // Chunks an earlier try fetched and wrote are taken again after their
    // check against the index; otherwise the build starts fresh.
    Sha256Hasher digest;
    uint64_t have = 0;
    std::FILE* out = open_kept_chunks(file, index, digest, have);
    if (!out) {
      drop_kept_chunks(file.dest);
      out = write_chunks_sidecar(file) ? create_fresh_file(part) : nullptr;
    }
    const ChunkPlan rest = plan_from(plan, have);
    // What the server need not send: the old copy's chunks, and at the first
    // try the chunks an earlier cycle kept (a later try's kept chunks came in
    // this cycle and were counted as they arrived).
    const uint64_t reused_now = file.size - (attempt == 0 ? rest.fetch_bytes : plan.fetch_bytes);
    if (hooks.reused && out) hooks.reused(static_cast<int64_t>(reused_now));
    bool ok = out != nullptr;
    bool range_failed = false;
    std::optional<DownloadFault> write_failed;
    if (!out) write_failed = write_fault_now();
    if (ok) {
      const ByteSink write = [&](const char* data, size_t n) {
        digest.update(data, n);
        if (std::fwrite(data, 1, n, out) == n) return true;
        write_failed = write_fault_now();
        return false;
      };
      const RangeFetch fetch = [&](uint64_t offset, uint64_t length, const ByteSink& sink) {
        std::string error;
        const bool got = (hooks.get_range ? hooks.get_range : http_get_range)(
            file.url, offset, length,
            [&](const char* data, size_t n) {
              received_any = true;
              if (hooks.received) hooks.received(n);
              return sink(data, n);
            },
            options, &error);
        // An answer with another status (a server that ignores ranges) is
        // no passing fault: the file is then fetched whole.
        if (!got && error.rfind("HTTP ", 0) != 0) range_failed = true;
        return got;
      };
      static const std::atomic<bool> never{false};
      const ChunkedBuildResult built =
          assemble_from_chunks(rest, file.dest, write, fetch, hooks.cancel ? *hooks.cancel : never);
      ok = built.ok && !raised(hooks.stop);
      ok = (std::fflush(out) == 0) && ok;
      ok = (std::fclose(out) == 0) && ok;
      // The whole file is checked as a download would be before it replaces
      // the old copy.
      if (ok) {
        ok = digest.finish_hex() == file.sha256 && replace_file(part, file.dest);
        if (ok) {
          std::error_code ec;
          std::filesystem::remove(chunks_meta_path(file.dest), ec);
          return true;
        }
        range_failed = false;  // a bad index or a changed old copy: never kept
      }
    }
    if (hooks.reused && out) hooks.reused(-static_cast<int64_t>(reused_now));
    const bool stopped = raised(hooks.cancel) || raised(hooks.stop);
    if (write_failed) {
      // The disk: what was written is kept for a try once there is room
      // (the whole file would fail the same way).
      if (hooks.broke_off) *hooks.broke_off = *write_failed;
      return false;
    }
    // A transfer that broke off (or a cancel) keeps what was written: the
    // next try checks it chunk by chunk. Anything else starts over whole.
    if (!range_failed && !stopped) {
      drop_kept_chunks(file.dest);
      return false;
    }
    if (!stopped && attempt < hooks.retry_pauses.size() &&
        pause_unless_stopped(hooks.retry_pauses[attempt], hooks.cancel, hooks.stop)) {
      continue;
    }
    // Ranges that never gave a byte may be a server that cannot answer them
    // at all: the whole file is tried, the kept chunks stay for later.
    if (!stopped && !received_any) return false;
    if (hooks.broke_off) *hooks.broke_off = stopped ? DownloadFault::none : DownloadFault::connection;
    return false;
  }
}

}  // namespace varnholt
