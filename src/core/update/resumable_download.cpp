#include "core/update/resumable_download.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_common.h"
#include "net/sha256.h"
#include "net/sha256_stream.h"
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

// What a kept ".part" was downloaded for.
struct Sidecar {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  std::string validator;
};

std::string sidecar_text(const Sidecar& s) {
  return nlohmann::json{{"url", s.url}, {"size", s.size}, {"sha256", s.sha256}, {"validator", s.validator}}.dump();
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
        keeps_(f.size >= kResumeMinBytes) {}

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
    if (size == 0 || size > f_.size) {
      std::fclose(file);
      return nullptr;
    }
    have_ = size;
    validator_ = s.validator;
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
    if (resumed) {
      request.range_from = have_;
      request.if_range = validator_;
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
          !write_file_atomically(meta_, sidecar_text({f_.url, f_.size, f_.sha256, validator_of(head)}), false)) {
        fault_.kind = write_fault();
        problem = open_failed;
        return false;
      }
      file = create_fresh_file(part_);  // never through a link
      if (!file) {
        fault_.kind = write_fault();
        problem = open_failed;
      }
      digest_ = std::make_unique<Sha256Stream>(keeps_);
      return file != nullptr;
    };
    const auto on_head = [&](const HttpAnswerHead& head) {
      status = head.status;
      if (raised(hooks_.cancel) || raised(hooks_.stop)) return false;
      if (!resumed) return start_fresh(head);
      if (head.status == 206) {
        // The rest of the same version, from where the kept bytes end.
        if (head.range_first != have_ || validator_of(head) != validator_ ||
            (head.length && *head.length != f_.size - have_)) {
          problem = start_over;
          return false;
        }
        digest_kept_bytes();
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
      if (keeps_ && written - written_back >= kWriteBackStep) {
        start_write_back(file, written_back, written);
        written_back = written;
      }
      if (digest_) digest_->update(data, n);
      return !hooks_.received || hooks_.received(n);
    };
    HttpOptions options;
    options.timeout_ms = hooks_.timeout_ms;
    options.cancel = hooks_.cancel;
    options.stop = hooks_.stop;
    options.connection = hooks_.connection;
    options.max_body_bytes = 0;
    const HttpStreamResult result = http_get_stream(f_.url, request, on_head, sink, options);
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
      return Try::failed;
    }
    if (result.end != HttpStreamResult::complete || written < f_.size) {
      if (!keeps_) drop_kept();
      error_ = result.error.empty() ? "Send/Receive failed" : result.error;
      fault_.kind = DownloadFault::connection;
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
    std::unique_ptr<Sha256Stream> digest = std::move(digest_);
    if (f_.sha256.empty() || (digest ? digest->finish_hex() : sha256_file_hex(part_)) != f_.sha256) {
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
  void digest_kept_bytes() {
    digest_ = std::make_unique<Sha256Stream>(true);
    std::ifstream in(part_, std::ios::binary);
    std::vector<char> block(1024 * 1024);
    uint64_t left = have_;
    while (in && left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      in.read(block.data(), static_cast<std::streamsize>(want));
      const size_t got = static_cast<size_t>(in.gcount());
      digest_->update(block.data(), got);
      left -= got;
      if (got < want) break;
    }
    if (left != 0) digest_.reset();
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
  std::unique_ptr<Sha256Stream> digest_;  // of the bytes in the ".part" so far
  FaultReport fault_;
};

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
