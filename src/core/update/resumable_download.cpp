#include "core/update/resumable_download.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_common.h"
#include "net/sha256.h"
#include "net/written_file_digest.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/folder_guard.h"
#include "platform/read_file.h"

namespace varnholt {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSidecarMaxBytes = 16 * 1024;
// A large file's bytes are sent on to the disk in steps of this much while it
// arrives, so that the flush before its rename waits for little.
constexpr uint64_t kWriteBackStep = 8 * 1024 * 1024;

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

// For a ".part" that is flushed after every piece anyway: each piece then
// goes to the system in one write, not through the stream's small buffer.
void unbuffered(std::FILE* file) { std::setvbuf(file, nullptr, _IONBF, 0); }

// What a kept ".part" was downloaded for.
struct Sidecar {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  std::string validator;
  // Where the validator came from when that was not the entry's own URL (a
  // mirror or a peer): another server's validator is never sent to it.
  std::string source;
};

std::string sidecar_text(const Sidecar& s) {
  nlohmann::json j{{"url", s.url}, {"size", s.size}, {"sha256", s.sha256}, {"validator", s.validator}};
  if (!s.source.empty() && s.source != s.url) j["source"] = s.source;
  return j.dump();
}

// False for anything that is not a sidecar of ours: missing, too long, not
// JSON, a member missing or of another type.
bool read_sidecar(const fs::path& path, Sidecar& out) {
  std::vector<uint8_t> bytes;
  // Opened as the ".part" is: whatever else is planted at the name (a fifo,
  // a link) is not read, and never holds the worker.
  if (!read_kept_file(path, bytes, kSidecarMaxBytes)) return false;
  const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return false;
  const auto url = j.find("url"), size = j.find("size"), sha = j.find("sha256"), validator = j.find("validator");
  if (url == j.end() || !url->is_string() || size == j.end() || !size->is_number_unsigned() || sha == j.end() ||
      !sha->is_string() || validator == j.end() || !validator->is_string()) {
    return false;
  }
  out.url = url->get<std::string>();
  out.size = size->get<uint64_t>();
  out.sha256 = sha->get<std::string>();
  out.validator = validator->get<std::string>();
  const auto source = j.find("source");
  out.source = source != j.end() && source->is_string() ? source->get<std::string>() : out.url;
  return true;
}

// What identifies the server's version of the file for If-Range: a strong
// ETag (a weak one cannot be used there), else the Last-Modified date.
std::string validator_of(const HttpAnswerHead& head) {
  if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
  return head.last_modified;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a link is removed itself, never what it points to
}

// A regular file (not a link) inside `base_dir`, safe to remove.
bool removable(const FolderGuard& inside, const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && inside.existing_parents_inside(p);
}

// What a sidecar write leaves when the launcher is killed in it:
// "<name>.part.meta.<16 hexadecimal digits>.tmp" (the name unique to that
// write, see write_file_atomically).
bool is_stale_sidecar_tmp(const fs::path& file) {
  const std::u8string name = file.filename().u8string();
  const std::u8string meta = u8".part.meta.", tmp = u8".tmp";
  const size_t hex = 16, tail = meta.size() + hex + tmp.size();
  if (name.size() <= tail || name.compare(name.size() - tmp.size(), tmp.size(), tmp) != 0 ||
      name.compare(name.size() - tail, meta.size(), meta) != 0) {
    return false;
  }
  for (size_t i = name.size() - tmp.size() - hex; i < name.size() - tmp.size(); ++i) {
    const char8_t c = name[i];
    if (!((c >= u8'0' && c <= u8'9') || (c >= u8'a' && c <= u8'f'))) return false;
  }
  return true;
}

enum class Try { done, broken, failed, cancelled };

DownloadFault write_fault() { return write_fault_now(); }

// One file's transfer through its tries.
class Transfer {
 public:
  Transfer(const ResumableFile& f, const ResumeHooks& hooks)
      : f_(f),
        hooks_(hooks),
        part_(with_suffix(f.dest, ".part")),
        meta_(with_suffix(f.dest, ".part.meta")),
        keeps_(f.size >= kResumeMinBytes),
        url_(f.url) {}

  // The place the next request goes to; `several`: others could take over
  // from it, so it is given the short stall window, and a range it answers
  // wrongly leaves the kept bytes for the next one.
  void use(const SourceChoice& c, bool several) {
    url_ = c.url;
    from_peer_ = c.kind == SourceKind::peer;
    source_id_ = c.id;
    several_ = several;
    source_fault_.reset();
    received_now_ = 0;
  }
  // What the source in use did wrong in the last try (none: not its fault).
  std::optional<SourceFault> source_fault() const { return source_fault_; }
  // Bytes the source in use delivered in the last try.
  uint64_t received_now() const { return received_now_; }
  // The sources whose bytes were in a complete file of another digest; empty
  // when bytes of an earlier run were among them (no one to blame).
  const std::set<size_t>& blamed() const { return blamed_; }

  // One request (or two when the kept bytes turn out unusable), until the
  // file is in place, the transfer broke off, or it failed for good.
  Try run_once() {
    for (int pass = 0; pass < 2; ++pass) {
      digest_.reset();  // each request starts its own
      std::FILE* file = pass == 0 ? open_kept() : nullptr;
      // A small file keeps nothing: its ".part" is replaced when it is
      // created, so there is nothing to clear first.
      if (!file && (keeps_ || pass > 0)) drop_kept();
      if (have_ == f_.size && file) {
        // Complete already: the run that fetched it ended before the rename.
        std::fclose(file);
        const Try t = finish(true);
        if (t != Try::broken) return t;
        continue;  // another digest: fetched again from the start
      }
      bool restart = false;
      const Try t = fetch(file, restart);
      if (!restart) return t;
    }
    return Try::failed;  // a second start-over in one try: the server does not hold still
  }

  const std::string& error() const { return error_; }
  const FaultReport& fault() const { return fault_; }

 private:
  // The kept ".part" opened for appending when its sidecar names this entry,
  // it lies inside the launcher folder and is no longer than the declared
  // size; nullptr otherwise (`have_` is then 0).
  std::FILE* open_kept() {
    have_ = 0;
    validator_.clear();
    if (!keeps_) return nullptr;
    Sidecar s;
    if (!read_sidecar(meta_, s) || s.url != f_.url || s.size != f_.size || s.sha256 != f_.sha256 ||
        !http_detail::header_value_safe(s.validator)) {
      return nullptr;
    }
    uint64_t size = 0;
    std::FILE* file = open_kept_file_for_append(part_, size);
    if (!file) return nullptr;
    unbuffered(file);
    if (size == 0 || size > f_.size) {
      std::fclose(file);
      return nullptr;
    }
    have_ = size;
    validator_ = s.validator;
    validator_source_ = s.source;
    if (first_) unknown_bytes_ = true;  // kept by an earlier run: from wherever
    if (first_ && hooks_.kept) {
      // Bytes of an earlier run: not fetched again in this one.
      hooks_.kept(static_cast<int64_t>(size));
      credited_ = static_cast<int64_t>(size);
    }
    first_ = false;
    return file;
  }

  void drop_kept() {
    first_ = false;
    have_ = 0;
    contributors_.clear();
    unknown_bytes_ = false;
    remove_quietly(part_);
    remove_quietly(meta_);
    if (credited_ != 0 && hooks_.kept) hooks_.kept(-credited_);
    credited_ = 0;
  }

  // Sends the request for the rest of `file` (or the whole file when it is
  // null) and appends the answer. `restart` asks the caller to start over.
  Try fetch(std::FILE* file, bool& restart) {
    enum { none, start_over, bad_status, too_large, open_failed, write_failed } problem = none;
    bool resumed = file != nullptr;
    uint64_t written = have_;
    uint64_t written_back = 0;  // bytes below this are on their way to the disk
    int32_t status = 0;
    HttpStreamRequest request;
    // Another server's validator means nothing to this one: the rest is
    // asked for without it, and the digest of the whole file decides.
    const bool same_source = validator_source_ == url_;
    if (resumed) {
      request.range_from = have_;
      if (same_source) request.if_range = validator_;
    }
    auto start_fresh = [&](const HttpAnswerHead& head) {
      if (head.status < 200 || head.status > 299 || head.status == 206) {
        problem = bad_status;
        return false;
      }
      if (f_.size != 0 && head.length && *head.length > f_.size) {
        problem = too_large;
        return false;
      }
      // The sidecar goes first, so a ".part" of ours always has one.
      std::error_code ec;
      fs::create_directories(part_.parent_path(), ec);  // a real problem shows in the next step
      if (keeps_ &&
          !write_file_atomically(meta_, sidecar_text({f_.url, f_.size, f_.sha256, validator_of(head), url_}),
                                 false)) {
        fault_.kind = write_fault();
        problem = open_failed;
        return false;
      }
      file = create_fresh_file(part_);  // never through a link
      if (!file) {
        fault_.kind = write_fault();
        problem = open_failed;
      } else if (keeps_) {
        unbuffered(file);
      }
      digest_ = std::make_unique<WrittenFileDigest>(file, part_, keeps_);
      validator_source_ = url_;
      contributors_.clear();
      unknown_bytes_ = false;
      return file != nullptr;
    };
    const auto on_head = [&](const HttpAnswerHead& head) {
      status = head.status;
      if (raised(hooks_.cancel) || raised(hooks_.stop)) return false;
      if (!resumed) return start_fresh(head);
      if (head.status == 206) {
        // The rest of the same version, from where the kept bytes end.
        if (head.range_first != have_ || (same_source && validator_of(head) != validator_) ||
            (head.length && *head.length != f_.size - have_)) {
          problem = start_over;
          return false;
        }
        digest_kept_bytes(file);
        return true;
      }
      if (head.status == 416) {
        problem = start_over;
        return false;
      }
      if (head.status >= 200 && head.status <= 299) {
        // The whole file (the range was ignored, or the version changed
        // under If-Range): this answer starts it over.
        std::fclose(file);
        file = nullptr;
        drop_kept();
        resumed = false;
        written = 0;
        return start_fresh(head);
      }
      problem = bad_status;
      return false;
    };
    const HttpSink sink = [&](const char* data, size_t n) {
      if (f_.size != 0 && n > f_.size - written) {
        problem = too_large;
        return false;
      }
      // Flushed at once when the file may be kept: what was counted as
      // received is on the disk when the process is killed.
      if (std::fwrite(data, 1, n, file) != n || (keeps_ && std::fflush(file) != 0)) {
        fault_.kind = write_fault();
        problem = write_failed;
        return false;
      }
      written += n;
      received_now_ += n;
      contributors_.insert(source_id_);
      if (keeps_ && written - written_back >= kWriteBackStep) {
        start_write_back(file, written_back, written);
        written_back = written;
      }
      if (digest_) digest_->wrote(data, n, written);
      return !hooks_.received || hooks_.received(n);
    };
    HttpOptions options;
    options.timeout_ms = several_ ? hooks_.stall_ms : hooks_.timeout_ms;
    options.cancel = hooks_.cancel;
    options.stop = hooks_.stop;
    options.connection = hooks_.connection;
    options.max_body_bytes = 0;
    options.follow_redirects = !from_peer_;  // a neighbour cannot send the launcher to another host
    const HttpStreamResult result = http_get_stream(url_, request, on_head, sink, options);
    if (file && problem == none && result.end == HttpStreamResult::complete && std::fflush(file) == 0) {
      start_write_back(file, written_back, written);  // the rest, before the checks and the flush
    }
    if (file && std::fclose(file) != 0 && problem == none) {
      fault_.kind = write_fault();
      problem = write_failed;
    }
    switch (problem) {
      case write_failed:
      case open_failed:
        // A full disk gets its space back.
        drop_kept();
        error_ = problem == write_failed ? "Cannot write file" : "Cannot open file for writing";
        return Try::failed;
      case too_large:
        drop_kept();
        error_ = "Send/Receive failed";
        fault_.kind = DownloadFault::rejected;
        source_fault_ = SourceFault::wrong_bytes;  // more than the manifest's size
        return Try::failed;
      default:
        break;
    }
    if (result.end == HttpStreamResult::cancelled || raised(hooks_.cancel) || raised(hooks_.stop)) {
      if (written == 0 || !keeps_) drop_kept();  // nothing worth keeping
      error_ = "Cancelled";
      fault_.kind = DownloadFault::none;
      return Try::cancelled;
    }
    if (problem == start_over && several_) {
      // A range answered with other bytes than asked: the kept bytes are
      // good, the next source goes on from them.
      error_ = "Send/Receive failed";
      fault_.kind = DownloadFault::connection;
      source_fault_ = SourceFault::bad_range;
      return Try::failed;
    }
    if (problem == start_over) {
      drop_kept();
      error_ = "Send/Receive failed";
      fault_.kind = DownloadFault::connection;
      restart = true;
      return Try::failed;
    }
    if (problem == bad_status) {
      error_ = "HTTP " + std::to_string(status);
      fault_.kind = DownloadFault::server;
      fault_.status = status;
      source_fault_ = status >= 500 ? SourceFault::server_error : SourceFault::not_found;
      return Try::failed;
    }
    if (result.end != HttpStreamResult::complete || written < f_.size) {
      if (!keeps_) drop_kept();
      error_ = result.error.empty() ? "Send/Receive failed" : result.error;
      fault_.kind = DownloadFault::connection;
      source_fault_ = !result.answered && result.error == "Connect failed" ? SourceFault::refused : SourceFault::stalled;
      return Try::broken;
    }
    const Try t = finish(resumed);
    if (t == Try::broken) restart = true;  // kept bytes of another version: once more from the start
    return t;
  }

  // The complete ".part" replaces `dest` only with the manifest's digest.
  // A mismatch removes it; `broken` asks for a fresh start when kept bytes
  // were part of it (they may be what differs).
  Try finish(bool had_kept_bytes) {
    // The digest of the bytes as they were written, when every byte went
    // through it; else the file is read.
    std::unique_ptr<WrittenFileDigest> digest = std::move(digest_);
    if (f_.sha256.empty() || (digest ? digest->finish_hex() : sha256_file_hex(part_)) != f_.sha256) {
      blamed_ = unknown_bytes_ ? std::set<size_t>() : contributors_;
      drop_kept();
      error_ = "Rejected";
      fault_.kind = DownloadFault::rejected;
      return had_kept_bytes ? Try::broken : Try::failed;
    }
    if (!keeps_ && hooks_.place) {
      if (hooks_.place(part_, f_.dest)) return Try::done;
      error_ = "Cannot write file";
      return Try::failed;
    }
    if (!http_detail::move_into_place(part_, f_.dest)) {
      const DownloadFault kind = write_fault();
      fault_.kind = file_held_open(f_.dest) ? DownloadFault::in_use : kind;
      error_ = "Cannot write file";
      return Try::failed;
    }
    if (keeps_) remove_quietly(meta_);
    return Try::done;
  }

  // The kept bytes start the digest of a resumed file, read once; when they
  // cannot be read whole, the finished file is read instead.
  void digest_kept_bytes(std::FILE* file) {
    digest_ = std::make_unique<WrittenFileDigest>(file, part_, true);
    if (!digest_->kept(have_)) digest_.reset();
  }

  const ResumableFile& f_;
  const ResumeHooks& hooks_;
  const fs::path part_, meta_;
  uint64_t have_ = 0;          // bytes in the kept ".part"
  std::string validator_;      // of the kept ".part"
  const bool keeps_;           // large enough to keep what an early end leaves
  bool first_ = true;          // no kept bytes looked at yet
  int64_t credited_ = 0;       // kept bytes of an earlier run reported through `kept`
  std::string error_;
  std::unique_ptr<WrittenFileDigest> digest_;  // of the bytes in the ".part" so far
  FaultReport fault_;
  std::string url_;               // asked now
  size_t source_id_ = 0;          // of `url_` in the cycle's planner
  bool from_peer_ = false;        // `url_` is a neighbour's: its redirects are not followed
  bool several_ = false;          // other sources could take over
  std::string validator_source_;  // the URL `validator_` came from
  std::set<size_t> contributors_;  // sources whose bytes the ".part" holds
  bool unknown_bytes_ = false;     // it holds bytes of an earlier run
  std::set<size_t> blamed_;
  std::optional<SourceFault> source_fault_;
  uint64_t received_now_ = 0;
};

// What the fetch of a large file in ranges from several sources came to.
enum class MultiSourceOutcome { not_taken, done, failed };

// The sidecar's source of a ".part" assembled from several sources: it names
// no URL, so no server's validator is ever sent or compared for its rest.
constexpr const char* kSeveralSources = "several sources";

// A large file fetched in ranges from every healthy source at once. Each
// source has a worker taking the next range still to do; a faster source so
// takes more of them. Ranges are written to the ".part" in file order (one
// that comes early waits in memory, within a window of ranges ahead of the
// written end), so the ".part" is always a prefix of the file with its
// sidecar, resumed by the next try or after a kill as any kept download, and
// its digest is taken as the bytes are written. A range whose source fails
// (refuses, answers another status or range, stalls) goes back to be done by
// another source from the bytes it got; the source is set aside.
class RangedTransfer {
 public:
  RangedTransfer(const ResumableFile& f, const ResumeHooks& hooks)
      : f_(f), hooks_(hooks), part_(with_suffix(f.dest, ".part")), meta_(with_suffix(f.dest, ".part.meta")) {}

  MultiSourceOutcome run(std::string* error_out, FaultReport* fault_out) {
    SourcePlanner& planner = *hooks_.sources;
    std::vector<SourceChoice> healthy;
    for (SourceChoice& c : planner.candidates(f_.url, f_.sha256)) {
      if (c.healthy) healthy.push_back(std::move(c));
    }
    if (healthy.size() < 2) return MultiSourceOutcome::not_taken;
    if (!open_output()) {
      if (error_out) *error_out = "Cannot open file for writing";
      if (fault_out) fault_out->kind = write_fault();
      return MultiSourceOutcome::failed;
    }
    plan_ranges();
    for (size_t round = 0;; ++round) {
      std::vector<SourceChoice> sources;
      if (round == 0) {
        sources = std::move(healthy);
      } else {
        sources = planner.candidates(f_.url, f_.sha256);  // the set-aside ones too, the liars never
      }
      if (sources.size() > kMaxWorkers) sources.resize(kMaxWorkers);
      broke_off_ = false;
      run_round(sources);
      if (write_failed_ || stopping() || frontier_ == ranges_.size()) break;
      if (round < hooks_.retry_pauses.size() && broke_off_ && !sources.empty()) {
        if (hooks_.on_pause) hooks_.on_pause(round, hooks_.retry_pauses[round]);
        if (pause_unless_stopped(hooks_.retry_pauses[round], hooks_.cancel, hooks_.stop)) continue;
      }
      break;
    }
    const bool complete = frontier_ == ranges_.size() && !write_failed_;
    if (std::fclose(out_) != 0 && !write_failed_) write_failed_ = write_fault();
    out_ = nullptr;
    if (write_failed_) {
      drop();
      if (error_out) *error_out = "Cannot write file";
      if (fault_out) fault_out->kind = *write_failed_;
      return MultiSourceOutcome::failed;
    }
    if (!complete) {
      // The prefix written stays with its sidecar for the next try.
      if (error_out) *error_out = stopping() ? "Cancelled" : "Send/Receive failed";
      if (fault_out) fault_out->kind = stopping() ? DownloadFault::none : DownloadFault::connection;
      return MultiSourceOutcome::failed;
    }
    if (digest_->finish_hex() != f_.sha256) {
      // Bytes of several sources: which one lied is not known. The file is
      // fetched again whole, where a lying source shows.
      drop();
      return MultiSourceOutcome::not_taken;
    }
    if (!http_detail::move_into_place(part_, f_.dest)) {
      if (error_out) *error_out = "Cannot write file";
      if (fault_out) fault_out->kind = file_held_open(f_.dest) ? DownloadFault::in_use : write_fault();
      return MultiSourceOutcome::failed;
    }
    remove_quietly(meta_);
    return MultiSourceOutcome::done;
  }

 private:
  static constexpr size_t kMaxWorkers = 8;
  struct Range {
    uint64_t offset = 0, length = 0;
    std::string bytes;  // received so far, not yet written
    enum { to_do, in_flight, received } state = to_do;
  };

  bool stopping() const { return raised(hooks_.cancel) || raised(hooks_.stop); }

  // Continues a kept ".part" of this entry, or starts a fresh one.
  bool open_output() {
    Sidecar s;
    uint64_t size = 0;
    if (read_sidecar(meta_, s) && s.url == f_.url && s.size == f_.size && s.sha256 == f_.sha256) {
      out_ = open_kept_file_for_append(part_, size);
      if (out_) unbuffered(out_);
      if (out_ && size <= f_.size) {
        digest_ = std::make_unique<WrittenFileDigest>(out_, part_, true);
        if (digest_->kept(size)) {
          start_ = written_ = size;
          if (hooks_.kept && start_ > 0) hooks_.kept(static_cast<int64_t>(start_));
          credited_ = static_cast<int64_t>(start_);
          return true;
        }
        digest_.reset();
      }
      if (out_) std::fclose(out_);
      out_ = nullptr;
    }
    remove_quietly(part_);
    remove_quietly(meta_);
    std::error_code ec;
    fs::create_directories(part_.parent_path(), ec);
    if (!write_file_atomically(meta_, sidecar_text({f_.url, f_.size, f_.sha256, "", kSeveralSources}), false)) {
      return false;
    }
    out_ = create_fresh_file(part_);
    if (!out_) return false;
    unbuffered(out_);
    digest_ = std::make_unique<WrittenFileDigest>(out_, part_, true);
    return true;
  }

  void drop() {
    remove_quietly(part_);
    remove_quietly(meta_);
    if (credited_ != 0 && hooks_.kept) hooks_.kept(-credited_);
    credited_ = 0;
  }

  void plan_ranges() {
    uint64_t len = hooks_.range_bytes;
    if (len == 0) len = std::clamp<uint64_t>(f_.size / 64, 1u << 20, 8u << 20);
    for (uint64_t off = start_; off < f_.size; off += len) {
      Range r;
      r.offset = off;
      r.length = std::min(len, f_.size - off);
      ranges_.push_back(std::move(r));
    }
  }

  void run_round(const std::vector<SourceChoice>& sources) {
    std::vector<std::thread> threads;
    {
      // Counted before any starts, so the first range taken already knows
      // the others are there.
      std::lock_guard<std::mutex> lock(mutex_);
      working_ = sources.size();
    }
    for (const SourceChoice& c : sources) {
      try {
        threads.emplace_back([this, c] { work(c); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        working_ -= sources.size() - threads.size();  // fewer sources share the work
        break;
      }
    }
    if (threads.empty() && !sources.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        working_ = 1;
      }
      work(sources.front());
    }
    for (auto& t : threads) t.join();
    // A range left in flight by a worker that ended returns to the others
    // in the next round.
    for (Range& r : ranges_) {
      if (r.state == Range::in_flight) r.state = Range::to_do;
    }
  }

  // The next range for a worker: the first one to do within the window past
  // the written end; null when none is left at all.
  Range* take(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (stopping() || write_failed_) return nullptr;
      bool open = false;
      const size_t end = std::min(ranges_.size(), frontier_ + window_);
      for (size_t i = frontier_; i < ranges_.size(); ++i) {
        if (ranges_[i].state == Range::received) continue;
        open = true;
        if (i < end && ranges_[i].state == Range::to_do) {
          ranges_[i].state = Range::in_flight;
          return &ranges_[i];
        }
      }
      if (!open) return nullptr;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void work(const SourceChoice& source) {
    SourcePlanner& planner = *hooks_.sources;
    HttpConnection connection;
    HttpOptions options;
    options.cancel = hooks_.cancel;
    options.stop = hooks_.stop;
    options.connection = &connection;
    options.max_body_bytes = 0;
    options.follow_redirects = source.kind != SourceKind::peer;  // a neighbour cannot send the launcher elsewhere
    std::unique_lock<std::mutex> lock(mutex_);
    struct Leaving {
      size_t& working;
      ~Leaving() { --working; }  // `mutex_` is held at every return
    } leaving{working_};
    while (Range* r = take(lock)) {
      // The short stall window while another source could take over; the
      // last one left is given the usual time-out.
      options.timeout_ms = working_ > 1 ? hooks_.stall_ms : hooks_.timeout_ms;
      const uint64_t have = r->bytes.size();
      if (have == r->length) {
        r->state = Range::received;  // whole already, its answer broke off after the last byte
        write_received();
        changed_.notify_all();
        continue;
      }
      lock.unlock();
      bool sink_refused = false;
      std::string error;
      const auto began = std::chrono::steady_clock::now();
      const bool ok = http_get_range(
          source.url, r->offset + have, r->length - have,
          [&](const char* data, size_t n) {
            r->bytes.append(data, n);
            if (hooks_.received && !hooks_.received(n)) {
              sink_refused = true;
              return false;
            }
            return true;
          },
          options, &error);
      planner.delivered(source.id, r->bytes.size() - have, std::chrono::steady_clock::now() - began);
      lock.lock();
      if (!ok) {
        r->state = Range::to_do;  // the rest from another source
        changed_.notify_all();
        if (sink_refused || stopping()) return;
        planner.demote(source.id, error.rfind("HTTP 5", 0) == 0   ? SourceFault::server_error
                                  : error == "HTTP 200"            ? SourceFault::bad_range
                                  : error.rfind("HTTP ", 0) == 0   ? SourceFault::not_found
                                                                   : SourceFault::stalled);
        broke_off_ = true;
        return;  // this source is done for the round
      }
      r->state = Range::received;
      write_received();
      changed_.notify_all();
    }
  }

  // Writes every received range at the written end, in order (`mutex_` held).
  void write_received() {
    while (frontier_ < ranges_.size() && ranges_[frontier_].state == Range::received && !write_failed_) {
      std::string& b = ranges_[frontier_].bytes;
      if (std::fwrite(b.data(), 1, b.size(), out_) != b.size() || std::fflush(out_) != 0) {
        write_failed_ = write_fault();
        return;
      }
      written_ += b.size();
      digest_->wrote(b.data(), b.size(), written_);
      std::string().swap(b);
      ++frontier_;
    }
  }

  const ResumableFile& f_;
  const ResumeHooks& hooks_;
  const fs::path part_, meta_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<WrittenFileDigest> digest_;
  uint64_t start_ = 0;     // bytes a kept ".part" held
  uint64_t written_ = 0;   // where the ".part" ends
  int64_t credited_ = 0;   // reported through `kept`
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Range> ranges_;
  size_t frontier_ = 0;  // ranges written
  size_t window_ = 8;
  size_t working_ = 0;  // workers whose source has not failed in this round
  bool broke_off_ = false;
  std::optional<DownloadFault> write_failed_;
};

MultiSourceOutcome download_in_ranges(const ResumableFile& file, const ResumeHooks& hooks, const FolderGuard&,
                                      std::string* error_out, FaultReport* fault_out) {
  RangedTransfer transfer(file, hooks);
  return transfer.run(error_out, fault_out);
}

// The same through the cycle's sources: each try goes to the best source not
// yet tried in this round; a source at fault is set aside and the next one
// goes on from the kept bytes. A round in which a source broke off is tried
// again after the next pause.
bool download_from_sources(const ResumableFile& file, const ResumeHooks& hooks, const FolderGuard& folder,
                           std::string* error_out, FaultReport* fault_out) {
  SourcePlanner& planner = *hooks.sources;
  if (file.size >= hooks.multi_source_min_bytes && hooks.multi_source_min_bytes > 0) {
    const MultiSourceOutcome m = download_in_ranges(file, hooks, folder, error_out, fault_out);
    if (m != MultiSourceOutcome::not_taken) return m == MultiSourceOutcome::done;
  }
  Transfer transfer(file, hooks);
  std::string error = "Rejected";
  FaultReport fault;
  fault.kind = DownloadFault::rejected;
  bool cancelled = false;
  for (size_t attempt = 0;; ++attempt) {
    std::set<size_t> tried;
    bool broke_off = false;
    for (;;) {
      const std::vector<SourceChoice> all = planner.candidates(file.url, file.sha256);
      const SourceChoice* next = nullptr;
      for (const SourceChoice& c : all) {
        if (!tried.count(c.id)) {
          next = &c;
          break;
        }
      }
      if (!next) break;
      tried.insert(next->id);
      transfer.use(*next, all.size() > 1);
      const auto began = std::chrono::steady_clock::now();
      const Try t = transfer.run_once();
      planner.delivered(next->id, transfer.received_now(), std::chrono::steady_clock::now() - began);
      if (t == Try::done) return true;
      error = transfer.error();
      fault = transfer.fault();
      if (t == Try::cancelled || raised(hooks.cancel) || raised(hooks.stop)) {
        cancelled = true;
        break;
      }
      if (std::optional<SourceFault> f = transfer.source_fault()) {
        planner.demote(next->id, *f);
        if (t == Try::broken) broke_off = true;
        continue;
      }
      if (fault.kind == DownloadFault::rejected) {
        // A whole file of another digest: its one source lied; bytes of
        // several (or of an earlier run) name no one, and the next source
        // starts the file afresh.
        if (transfer.blamed().size() == 1) planner.demote(*transfer.blamed().begin(), SourceFault::wrong_bytes);
        continue;
      }
      break;  // the disk, not the source: another source fails the same way
    }
    if (!cancelled && broke_off && attempt < hooks.retry_pauses.size()) {
      if (hooks.on_pause) hooks.on_pause(attempt, hooks.retry_pauses[attempt]);
      if (pause_unless_stopped(hooks.retry_pauses[attempt], hooks.cancel, hooks.stop)) continue;
      cancelled = true;
    }
    if (cancelled) error = "Cancelled";
    if (error_out) *error_out = error;
    if (fault_out) {
      fault_out->kind = cancelled ? DownloadFault::none : fault.kind;
      fault_out->status = fault.status;
    }
    return false;
  }
}

}  // namespace

std::vector<std::chrono::milliseconds> default_retry_pauses() {
  using std::chrono::milliseconds;
  return {milliseconds(1000), milliseconds(2000), milliseconds(4000)};
}

bool pause_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>* cancel,
                          const std::atomic<bool>* stop) {
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (raised(cancel) || raised(stop)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
}

bool download_resumable(const ResumableFile& file, const ResumeHooks& hooks, std::string* error_out,
                        FaultReport* fault_out) {
  // Nothing is kept, removed or written where a folder on the way leads out.
  std::optional<FolderGuard> own;
  const FolderGuard& folder = hooks.folder ? *hooks.folder : own.emplace(file.base_dir);
  if (!folder.existing_parents_inside(with_suffix(file.dest, ".part"))) {
    if (error_out) *error_out = "Cannot open file for writing";
    if (fault_out) fault_out->kind = DownloadFault::not_writable;
    return false;
  }
  if (hooks.sources) return download_from_sources(file, hooks, folder, error_out, fault_out);
  Transfer transfer(file, hooks);
  for (size_t attempt = 0;; ++attempt) {
    const Try t = transfer.run_once();
    if (t == Try::done) return true;
    std::string error = transfer.error();
    if (t == Try::broken && attempt < hooks.retry_pauses.size()) {
      if (hooks.on_pause) hooks.on_pause(attempt, hooks.retry_pauses[attempt]);
      if (pause_unless_stopped(hooks.retry_pauses[attempt], hooks.cancel, hooks.stop)) continue;
      error = "Cancelled";
    }
    if (error_out) *error_out = error;
    if (fault_out) {
      fault_out->kind = error == "Cancelled" ? DownloadFault::none : transfer.fault().kind;
      fault_out->status = transfer.fault().status;
    }
    return false;
  }
}

size_t remove_kept_downloads(const fs::path& base_dir, const std::vector<fs::path>& entry_dests) {
  size_t removed = 0;
  const FolderGuard inside(base_dir);  // each folder on the way looked at once
  auto remove_if_ours = [&](const fs::path& p) {
    if (!removable(inside, p)) return;
    std::error_code ec;
    if (fs::remove(p, ec)) ++removed;
  };
  static const char* const kSuffixes[] = {".part", ".part.meta", ".chunks.part", ".chunks.part.meta"};
  // One walk of the launcher folder: the names of kept downloads in each
  // folder it lists, for the entries' own names below (a look-up each
  // instead of a file-system query per suffix and entry), and the sidecars
  // and temporary files of files that left the manifest.
  static const fs::path::string_type kMeta = fs::path(".part.meta").native();
  std::vector<fs::path> sidecars, stale;
  std::unordered_map<fs::path::string_type, std::unordered_set<fs::path::string_type>> kept_names;
  kept_names[base_dir.native()];
  auto has_suffix = [](const fs::path::string_type& name, const fs::path::string_type& suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  static const fs::path::string_type kPart = fs::path(".part").native();
  std::error_code ec;
  fs::recursive_directory_iterator it(base_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (fs::is_directory(st)) {
      // Never into a folder that leads out of the launcher folder.
      if (!inside.existing_parents_inside(it->path() / "x")) {
        it.disable_recursion_pending();
      } else {
        kept_names[it->path().native()];
      }
      continue;
    }
    const fs::path::string_type& name = it->path().native();
    if (has_suffix(name, kPart) || has_suffix(name, kMeta)) {
      kept_names[it->path().parent_path().native()].insert(it->path().filename().native());
    }
    if (fs::is_regular_file(st) && has_suffix(name, kMeta)) {
      sidecars.push_back(it->path());
    } else if (fs::is_regular_file(st) && is_stale_sidecar_tmp(it->path())) {
      stale.push_back(it->path());
    }
  }
  if (ec) kept_names.clear();  // a walk cut short: every name is asked for
  for (const fs::path& dest : entry_dests) {
    if (dest.empty()) continue;
    // A folder the walk did not list (it was not there, or lies behind a
    // link) is asked name by name.
    const auto listed = kept_names.find(dest.parent_path().native());
    for (const char* suffix : kSuffixes) {
      const fs::path p = with_suffix(dest, suffix);
      if (listed != kept_names.end() && !listed->second.count(p.filename().native())) continue;
      remove_if_ours(p);
    }
  }
  for (const fs::path& p : stale) remove_if_ours(p);
  for (const fs::path& meta : sidecars) {
    Sidecar s;
    if (!read_sidecar(meta, s)) continue;
    fs::path part = meta;
    part.replace_extension();  // drops ".meta"
    remove_if_ours(part);
    remove_if_ours(meta);
  }
  return removed;
}

namespace {

fs::path downloads_mark(const fs::path& config_dir) { return config_dir / "launcher_downloads.pending"; }

}  // namespace

bool UnfinishedDownloads::touched(const std::string& path) const {
  return all || std::binary_search(paths.begin(), paths.end(), path);
}

UnfinishedDownloads read_unfinished_downloads(const fs::path& config_dir) {
  UnfinishedDownloads out;
  std::error_code ec;
  if (!fs::is_regular_file(downloads_mark(config_dir), ec)) return out;
  out.any = true;
  std::vector<uint8_t> bytes;
  const bool read = read_file_bytes(downloads_mark(config_dir), bytes, 64u << 20);
  const nlohmann::json j = read ? nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false) : nlohmann::json();
  if (!j.is_array()) {
    out.all = true;  // a mark of an earlier launcher, or unreadable
    return out;
  }
  for (const auto& e : j) {
    if (e.is_string()) out.paths.push_back(e.get<std::string>());
  }
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

bool mark_downloads_started(const fs::path& config_dir, const std::vector<std::string>& touched) {
  UnfinishedDownloads earlier = read_unfinished_downloads(config_dir);
  if (earlier.all) return true;  // already every file
  const size_t before = earlier.paths.size();
  for (const auto& p : touched) earlier.paths.push_back(p);
  std::sort(earlier.paths.begin(), earlier.paths.end());
  earlier.paths.erase(std::unique(earlier.paths.begin(), earlier.paths.end()), earlier.paths.end());
  if (earlier.any && earlier.paths.size() == before) return true;
  return write_file_atomically(downloads_mark(config_dir), nlohmann::json(earlier.paths).dump(), false);
}

bool downloads_marked(const fs::path& config_dir) {
  std::error_code ec;
  return fs::is_regular_file(downloads_mark(config_dir), ec);
}

void remove_kept_downloads_if_marked(const fs::path& base_dir, const fs::path& config_dir,
                                     const std::vector<fs::path>& entry_dests, bool regardless) {
  std::error_code ec;
  const bool marked = fs::is_regular_file(downloads_mark(config_dir), ec);
  if (!marked && !regardless) return;
  remove_kept_downloads(base_dir, entry_dests);
  if (marked) remove_quietly(downloads_mark(config_dir));
}

}  // namespace varnholt
