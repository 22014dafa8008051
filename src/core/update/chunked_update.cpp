#include "core/update/chunked_update.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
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
  // Room for the stretch's bytes, kept from one stretch to the next (never
  // cleared: every byte used is read first).
  std::unique_ptr<char[]> bytes;
  uint64_t room = 0;
  char* room_for(uint64_t n, uint64_t usual) {
    if (room < n) {
      room = std::max(n, usual);
      bytes.reset(new char[room]);
    }
    return bytes.get();
  }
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
  // Two stretches of a verified source, one checked while the other is
  // written, their buffers kept from one run of the plan to the next. The
  // first stretches are short, so that the first bytes reach the output (and
  // the whole file's digest) soon.
  constexpr uint64_t kStretch = 4u << 20;
  uint64_t stretch = 1u << 20;
  StretchCheck stretches[2];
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
        for (; last != chunks.end() && last->offset < end && (bytes == 0 || bytes + last->length <= stretch); ++last) {
          if (last->offset + last->length > end) {
            r.error = "Plan out of order";
            return r;
          }
          bytes += last->length;
        }
        StretchCheck& now = stretches[turn];
        char* const room = now.room_for(bytes, kStretch);
        stretch = std::min(kStretch, stretch * 2);
        const uint64_t at = piece.old_offset + (c->offset - piece.offset);
        now.spans.clear();
        // A stretch that cannot be read whole (a file cut short since) is
        // taken chunk by chunk, as far as it goes.
        const bool read = reader.read(piece.source, at, room, bytes);
        uint64_t offset_in = 0;
        for (auto k = c; k != last; ++k) {
          char* const where = room + offset_in;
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

// Writes the output and hashes it beside the reading and checking of the
// chunks, in a pipeline of three threads: the calling thread gathers the
// bytes in blocks, a hashing thread feeds each block to the whole file's
// digest and hands it on, and a writing thread writes it and sets what is
// written to be written back to the disk, so that the flush before the file
// takes its place has little left to do. A written block goes back to be
// filled again: the pipeline holds a fixed few, allocated once.
class OutputWriter {
 public:
  OutputWriter(std::FILE* out, Sha256Hasher& digest) : out_(out), digest_(digest) {
    try {
      hasher_ = std::thread([this] { hash_blocks(); });
      writer_ = std::thread([this] { write_blocks(); });
    } catch (const std::system_error&) {
      // Fewer threads than the pipeline needs: each block is hashed and
      // written on the calling thread.
      stop_threads();
      inline_ = true;
    }
  }
  ~OutputWriter() { finish(); }
  bool write(const char* data, size_t n) {
    while (n > 0) {
      if (failed_.load(std::memory_order_relaxed)) return false;
      if (!filling_.bytes && !take_empty()) return false;
      const size_t take = std::min(n, limit_ - filling_.size);
      std::memcpy(filling_.bytes.get() + filling_.size, data, take);
      filling_.size += take;
      data += take;
      n -= take;
      if (filling_.size == limit_) hand_over();
    }
    return !failed_.load(std::memory_order_relaxed);
  }
  // Waits until every byte handed over is hashed and written (its write-back
  // started); false when a write failed.
  bool finish() {
    if (finished_) return !failed_.load();
    finished_ = true;
    if (filling_.size > 0) hand_over();
    stop_threads();
    return !failed_.load();
  }
  // Why a write failed; read after finish().
  std::optional<DownloadFault> fault() const { return fault_; }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kBlocks = 8;
  static constexpr int kBlocksPerWriteBack = 16;

  // The block to fill next: a written one, or a new one while the pipeline
  // holds fewer than kBlocks. False once a write failed.
  bool take_empty() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !empty_.empty() || made_ < kBlocks || failed_.load(); });
    if (failed_.load()) return false;
    if (!empty_.empty()) {
      filling_ = std::move(empty_.back());
      empty_.pop_back();
    } else {
      lock.unlock();
      filling_.bytes.reset(new char[kBlock]);
      ++made_;
    }
    filling_.size = 0;
    return true;
  }
  void hand_over() {
    limit_ = std::min(kBlock, limit_ * 2);
    if (inline_) {
      digest_.update(filling_.bytes.get(), filling_.size);
      write_block(filling_);
      filling_.size = 0;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      to_hash_.push_back(std::move(filling_));
    }
    changed_.notify_all();
    filling_ = Block();
  }
  // Writes a block; a failure is kept with its reason, and every later
  // block is dropped.
  void write_block(const Block& b) {
    if (failed_.load()) return;
    if (std::fwrite(b.bytes.get(), 1, b.size, out_) != b.size) {
      fault_ = write_fault_now();
      failed_.store(true);
      return;
    }
    if (++written_blocks_ % kBlocksPerWriteBack == 0) start_write_back(out_);
  }
  void hash_blocks() {
    for (;;) {
      Block b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !to_hash_.empty() || ending_; });
        if (to_hash_.empty()) {
          hashed_all_ = true;
          changed_.notify_all();
          return;
        }
        b = std::move(to_hash_.front());
        to_hash_.pop_front();
      }
      digest_.update(b.bytes.get(), b.size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        to_write_.push_back(std::move(b));
      }
      changed_.notify_all();
    }
  }
  void write_blocks() {
    for (;;) {
      Block b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !to_write_.empty() || hashed_all_; });
        if (to_write_.empty()) return;
        b = std::move(to_write_.front());
        to_write_.pop_front();
      }
      write_block(b);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        empty_.push_back(std::move(b));
      }
      changed_.notify_all();
    }
  }
  // Lets the threads finish the blocks handed over and waits for them.
  void stop_threads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      if (!hasher_.joinable()) hashed_all_ = true;
    }
    changed_.notify_all();
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
  }

  std::FILE* out_;
  Sha256Hasher& digest_;
  Block filling_;  // the calling thread's
  // Where the block being filled is handed over: the first blocks are
  // short, so that the digest starts soon.
  size_t limit_ = kBlock / 4;
  size_t made_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> to_hash_, to_write_;
  std::vector<Block> empty_;
  bool ending_ = false, hashed_all_ = false;
  std::atomic<bool> failed_{false};
  std::optional<DownloadFault> fault_;  // the writing thread's until it ends
  int written_blocks_ = 0;              // the writing thread's
  bool inline_ = false;
  bool finished_ = false;
  std::thread hasher_, writer_;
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
      local->learned(file.chunks_sha256, text, file.size);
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
  std::vector<Chunk> cut;
  const std::vector<Chunk>* old_chunks = nullptr;
  if (have_old) {
    old_chunks = local ? local->own_chunks(file.dest, index.params) : nullptr;
    if (old_chunks) {
      sources.files[0].verify = true;
    } else if (chunk_file(file.dest, index.params, cut)) {
      old_chunks = &cut;
    }
  }
  // By digest, as views of the chunks' own texts.
  std::unordered_map<std::string_view, const Chunk*> old_by_digest;
  if (old_chunks) {
    old_by_digest.reserve(old_chunks->size());
    for (const Chunk& c : *old_chunks) old_by_digest.emplace(c.sha256, &c);
  }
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
