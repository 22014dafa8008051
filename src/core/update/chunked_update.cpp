#include "core/update/chunked_update.h"

#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/update/chunked_resume.h"
#include "core/update/local_chunks.h"
#include "core/update/resumable_download.h"
#include "net/http_client.h"
#include "net/sha256.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// Helper threads that check the chunks of a stretch.
constexpr unsigned kCheckThreads = 3;

// Reads the local files of a plan, each opened once and read on from where
// the last run ended.
class SourceReader {
 public:
  explicit SourceReader(const std::vector<ChunkSource>& files) : files_(files), streams_(files.size()) {}
  // Reads `n` bytes at `offset` of source `source`; false when they are not there.
  bool read(uint32_t source, uint64_t offset, char* data, size_t n) {
    if (source >= files_.size()) return false;
    Stream& s = streams_[source];
    if (!s.opened) {
      s.opened = true;
      s.in.open(files_[source].path, std::ios::binary);
    }
    if (!s.in.is_open()) return false;
    if (s.at != offset) {
      s.in.clear();
      s.in.seekg(static_cast<std::streamoff>(offset));
    }
    // A file cut short since it was indexed fails the read, never gives a hole.
    const bool ok = static_cast<bool>(s.in.read(data, static_cast<std::streamsize>(n)));
    s.at = ok ? offset + n : UINT64_MAX;
    return ok;
  }

 private:
  struct Stream {
    std::ifstream in;
    bool opened = false;
    uint64_t at = 0;
  };
  const std::vector<ChunkSource>& files_;
  std::vector<Stream> streams_;
};

// One stretch of a verified source: its chunks read at once, then checked
// against their digests on helper threads while the stretch before is
// written out.
class StretchCheck {
 public:
  ~StretchCheck() { wait(); }
  std::vector<char> bytes;
  std::vector<std::pair<const char*, const Chunk*>> spans;  // nullptr: not readable
  std::vector<char> good;
  void start(unsigned threads) {
    good.assign(spans.size(), 0);
    const size_t per = (spans.size() + threads - 1) / threads;
    for (size_t next = 0; next < spans.size(); next += per) {
      const size_t begin = next, end = std::min(spans.size(), next + per);
      try {
        helpers_.emplace_back([this, begin, end] { check(begin, end); });
      } catch (const std::system_error&) {
        check(begin, end);
      }
    }
  }
  void wait() {
    for (auto& t : helpers_) t.join();
    helpers_.clear();
  }

 private:
  void check(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!spans[i].first) continue;
      Sha256Hasher h;
      h.update(spans[i].first, spans[i].second->length);
      good[i] = h.finish_hex() == spans[i].second->sha256;
    }
  }
  std::vector<std::thread> helpers_;
};

}  // namespace

ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const ChunkSources& sources, const ByteSink& out,
                                        const RangeFetch& fetch, const std::atomic<bool>& cancel) {
  ChunkedBuildResult r;
  SourceReader reader(sources.files);
  std::vector<char> buffer(1 << 20);
  // Fetches [offset, offset + length) of the new file into `out`, exactly.
  auto fetch_exact = [&](uint64_t offset, uint64_t length) {
    uint64_t got = 0;
    bool sink_ok = true;
    const bool fetched = fetch(offset, length, [&](const char* data, size_t n) {
      if (got + n > length || !out(data, n)) return sink_ok = false;
      got += n;
      return true;
    });
    r.fetched += got;
    if (fetched && sink_ok && got == length) return true;
    r.error = cancel.load() ? "Cancelled" : "Range request failed";
    return false;
  };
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
    const bool verify = piece.from_old && piece.source < sources.files.size() && sources.files[piece.source].verify;
    if (!piece.from_old) {
      if (!fetch_exact(piece.offset, piece.length)) return r;
    } else if (!verify) {
      uint64_t left = piece.length, at = piece.old_offset;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        // The file may have changed since it was cut: a short read fails
        // the build instead of writing a hole.
        if (!reader.read(piece.source, at, buffer.data(), n) || !out(buffer.data(), n)) {
          r.error = "Cannot copy from the old copy";
          return r;
        }
        left -= n;
        at += n;
      }
      r.copied += piece.length;
    } else {
      // Chunk by chunk, each against the digest the index names for it; the
      // chunks of a stretch of the file are read at once and hashed on
      // helper threads.
      static const std::vector<Chunk> none;
      const std::vector<Chunk>& chunks = sources.wanted ? sources.wanted->chunks : none;
      auto c = std::lower_bound(chunks.begin(), chunks.end(), piece.offset,
                                [](const Chunk& k, uint64_t at) { return k.offset < at; });
      const uint64_t end = piece.offset + piece.length;
      if (c == chunks.end() || c->offset != piece.offset) {
        r.error = "Plan out of order";
        return r;
      }
      constexpr uint64_t kStretch = 8u << 20;
      StretchCheck stretches[2];
      // Writes a checked stretch: its good chunks, and in place of each other
      // one the same bytes fetched.
      auto emit = [&](StretchCheck& done) {
        done.wait();
        for (size_t i = 0; i < done.spans.size(); ++i) {
          const auto& [data, chunk] = done.spans[i];
          if (done.good[i]) {
            if (!out(data, chunk->length)) {
              r.error = "Cannot copy from a local file";
              return false;
            }
            r.copied += chunk->length;
            continue;
          }
          if (sources.refetched) sources.refetched(chunk->length);
          if (!fetch_exact(chunk->offset, chunk->length)) return false;
        }
        return true;
      };
      int turn = 0;
      bool pending = false;  // the other stretch is read and not yet written
      while (c != chunks.end() && c->offset < end) {
        auto last = c;
        uint64_t bytes = 0;
        for (; last != chunks.end() && last->offset < end && (bytes == 0 || bytes + last->length <= kStretch); ++last) {
          if (last->offset + last->length > end) {
            r.error = "Plan out of order";
            return r;
          }
          bytes += last->length;
        }
        StretchCheck& now = stretches[turn];
        if (now.bytes.size() < bytes) now.bytes.resize(bytes);
        const uint64_t at = piece.old_offset + (c->offset - piece.offset);
        now.spans.clear();
        // A stretch that cannot be read whole (a file cut short since) is
        // taken chunk by chunk, as far as it goes.
        const bool read = reader.read(piece.source, at, now.bytes.data(), bytes);
        uint64_t offset_in = 0;
        for (auto k = c; k != last; ++k) {
          char* const where = now.bytes.data() + offset_in;
          const bool here = read || reader.read(piece.source, at + offset_in, where, k->length);
          now.spans.emplace_back(here ? where : nullptr, &*k);
          offset_in += k->length;
        }
        now.start(kCheckThreads);
        if (pending && !emit(stretches[turn ^ 1])) return r;
        pending = true;
        turn ^= 1;
        c = last;
      }
      if (pending && !emit(stretches[turn ^ 1])) return r;
    }
    written += piece.length;
  }
  r.ok = true;
  return r;
}

ChunkedBuildResult assemble_from_chunks(const ChunkPlan& plan, const std::filesystem::path& old_copy,
                                        const ByteSink& out, const RangeFetch& fetch,
                                        const std::atomic<bool>& cancel) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(old_copy, ec)) {
    ChunkedBuildResult r;
    r.error = "Cannot read the old copy";
    return r;
  }
  return assemble_from_chunks(plan, ChunkSources{{ChunkSource{old_copy, false}}, nullptr, {}}, out, fetch, cancel);
}

namespace {

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes the output and hashes it on a thread of its own, so that the whole
// file's digest goes on beside the reading, checking and writing of the
// chunks. Bytes are gathered in blocks; each block is written on the calling
// thread (a failed write says why at once), handed to the hashing thread and
// set to be written back to the disk, so that the flush before the file
// takes its place has little left to do.
class OutputWriter {
 public:
  OutputWriter(std::FILE* out, Sha256Hasher& digest) : out_(out), digest_(digest) {
    block_.reserve(kBlock);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread: each block is hashed as it is written
    }
  }
  ~OutputWriter() { finish(); }
  bool write(const char* data, size_t n) {
    while (n > 0) {
      if (fault_) return false;
      const size_t take = std::min(n, kBlock - block_.size());
      block_.insert(block_.end(), data, data + take);
      data += take;
      n -= take;
      if (block_.size() == kBlock) hand_over();
    }
    return !fault_;
  }
  // Waits until every byte is written and hashed; false when a write failed.
  bool finish() {
    if (!block_.empty()) hand_over();
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return !fault_;
  }
  std::optional<DownloadFault> fault() const { return fault_; }

 private:
  static constexpr size_t kBlock = 4u << 20;
  static constexpr size_t kQueued = 4;
  static constexpr int kBlocksPerWriteBack = 4;
  void hand_over() {
    if (fault_) return;
    if (std::fwrite(block_.data(), 1, block_.size(), out_) != block_.size()) {
      fault_ = write_fault_now();
      return;
    }
    if (++blocks_ % kBlocksPerWriteBack == 0) start_write_back(out_);
    if (inline_) {
      digest_.update(block_.data(), block_.size());
      block_.clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(block_));
    block_ = std::vector<char>();
    block_.reserve(kBlock);
    changed_.notify_all();
  }
  void run() {
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      digest_.update(block.data(), block.size());
    }
  }
  std::FILE* out_;
  Sha256Hasher& digest_;
  std::vector<char> block_;
  int blocks_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  bool ending_ = false;
  bool inline_ = false;
  std::optional<DownloadFault> fault_;  // only the calling thread's
  std::thread thread_;
};

}  // namespace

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

bool update_by_chunks(const ChunkedFile& file, const ChunkedUpdateHooks& hooks) {
  if (file.chunks_url.empty() || file.sha256.empty() || file.size < kChunkedFileMinSize) return false;
  uint64_t old_size = 0;
  const bool have_old = regular_file_size(file.dest, old_size) && old_size > 0;
  LocalChunks* const local = hooks.local;
  // Nothing local to build from: the file is fetched whole.
  if (!have_old && (!local || local->empty())) return false;

  HttpOptions options;
  options.timeout_ms = hooks.timeout_ms;
  options.cancel = hooks.cancel;
  options.stop = hooks.stop;
  options.connection = hooks.connection;
  std::string text;
  ChunkIndex index;
  // An index for another size describes another file: fetch it whole.
  const bool index_ok =
      fetch_chunk_index(file, options, text) && read_chunk_index(text, index, nullptr) && index.size == file.size;
  if (local && !file.chunks_sha256.empty()) {
    if (index_ok) {
      local->learned(file.chunks_sha256, text);
    } else {
      local->refused(file.chunks_sha256);
    }
  }
  if (!index_ok) return false;
  text = std::string();

  // Source 0 is the old copy; the other client files follow in the order
  // the local table numbers them.
  ChunkSources sources;
  sources.wanted = &index;
  sources.files.push_back(ChunkSource{file.dest, false});
  if (local)
    for (const auto& f : local->files()) sources.files.push_back(ChunkSource{f, true});
  // The old copy's chunks: from its recorded index while it is unchanged
  // (each chunk then checked as it is read, so the copy is read once), else
  // cut and hashed here, on the worker's own thread, outside every lock.
  std::vector<Chunk> old_chunks;
  if (have_old) {
    if (local && local->own_chunks(file.dest, index.params, old_chunks)) {
      sources.files[0].verify = true;
    } else if (!chunk_file(file.dest, index.params, old_chunks)) {
      old_chunks.clear();
    }
  }
  std::unordered_map<std::string, const Chunk*> old_by_digest;
  old_by_digest.reserve(old_chunks.size());
  for (const Chunk& c : old_chunks) old_by_digest.emplace(c.sha256, &c);
  const ChunkPlan plan = plan_chunked_update(
      [&](const Chunk& c, LocalChunk& found) {
        auto it = old_by_digest.find(c.sha256);
        if (it != old_by_digest.end() && it->second->length == c.length) {
          found = LocalChunk{0, it->second->offset};
          return true;
        }
        return local && local->find(c, found);
      },
      index);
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
    uint64_t refetched = 0;  // local bytes that failed their check, fetched instead
    std::optional<DownloadFault> write_failed;
    if (!out) write_failed = write_fault_now();
    if (ok) {
      OutputWriter writer(out, digest);
      const ByteSink write = [&](const char* data, size_t n) { return writer.write(data, n); };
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
      // A local chunk that fails its check is fetched: what the server sends
      // grows by it.
      sources.refetched = [&](uint64_t n) {
        if (hooks.reused) hooks.reused(-static_cast<int64_t>(n));
        refetched += n;
      };
      static const std::atomic<bool> never{false};
      const ChunkedBuildResult built =
          assemble_from_chunks(rest, sources, write, fetch, hooks.cancel ? *hooks.cancel : never);
      // Every byte handed over is written before the file is looked at again.
      if (!writer.finish()) write_failed = writer.fault();
      ok = built.ok && !write_failed && !raised(hooks.stop);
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
    if (hooks.reused && out) hooks.reused(-static_cast<int64_t>(reused_now - refetched));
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
