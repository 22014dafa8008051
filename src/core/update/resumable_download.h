#pragma once
// Downloads of client files that survive a broken connection, a cancel or a
// killed launcher: the bytes received so far stay in `dest` + ".part", and a
// small sidecar beside it, `dest` + ".part.meta", records what they belong
// to. The next attempt asks the server for the rest and appends; the whole
// file is checked against its SHA-256 before it replaces `dest`.
//
// The sidecar is a JSON object written (atomically) before the first byte of
// the ".part": {"url": ..., "size": ..., "sha256": ..., "validator": ...},
// the validator being the server's strong ETag, else its Last-Modified, else
// "". A kept ".part" is used only when its sidecar names the same URL, size
// and digest as the manifest entry now.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/update/download_faults.h"
#include "core/update/sources.h"
#include "platform/files.h"
#include "platform/folder_guard.h"

namespace varnholt {

class HttpConnection;

// Files below this size are fetched again whole after an early end: their
// sidecar (written with a flush to the disk) would cost more than the bytes
// it saves, so nothing is kept for them.
constexpr uint64_t kResumeMinBytes = 1024 * 1024;

struct ResumableFile {
  std::string url;
  std::string sha256;  // of the whole file; an empty digest is never accepted
  uint64_t size = 0;   // declared size: nothing longer is kept or written (0: no bound, no resume)
  std::filesystem::path dest;
  std::filesystem::path base_dir;  // a kept ".part" is used only inside it
};

struct ResumeHooks {
  // The launcher folder resolved once for a whole cycle; made from
  // `base_dir` for this file alone when null.
  const FolderGuard* folder = nullptr;
  // Bytes received from the server, after they were written; false ends the
  // transfer (a cancel while the bandwidth limit holds it back).
  std::function<bool(uint64_t)> received;
  // Bytes a kept ".part" already holds from an earlier run, which are not
  // fetched again; called with the negative amount when they are dropped.
  std::function<void(int64_t)> kept;
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
  int timeout_ms = 30000;
  HttpConnection* connection = nullptr;  // kept between the calls of one worker when given
  // A transfer that breaks off is tried again after each of these pauses in
  // turn, from where it stopped; then the file counts as failed.
  std::vector<std::chrono::milliseconds> retry_pauses;
  // Told of each pause (its index and length) as it begins.
  std::function<void(size_t, std::chrono::milliseconds)> on_pause;
  // When given, a checked small file (below kResumeMinBytes, which keeps no
  // sidecar) is handed over here (its ".part" and `dest`) instead of being
  // renamed into place at once, so that a whole batch of them is flushed to
  // the disk in one go (place_files); false fails the file.
  std::function<bool(const std::filesystem::path& part, const std::filesystem::path& dest)> place;
  // The cycle's other places to fetch the file from (mirrors, peers); null:
  // the entry's own URL alone, exactly as without them. With several, a
  // source that refuses, answers 404 or 5xx, lies about a range, stalls or
  // sends a body of another digest is set aside for the cycle and the
  // transfer goes on from the next one where it stopped; the pauses above
  // come only once every source in turn has broken off.
  SourcePlanner* sources = nullptr;
  // With another source to go on from, one that delivers nothing for this
  // long is taken for stalled.
  int stall_ms = 5000;
  // A file of this size or more is fetched in ranges from every healthy
  // source at once (of `range_bytes` each, 0: chosen by the size).
  uint64_t multi_source_min_bytes = kMultiSourceMinBytes;
  uint64_t range_bytes = 0;
};

// The pauses between tries of a broken transfer in the update cycle.
std::vector<std::chrono::milliseconds> default_retry_pauses();

// Brings `file.dest` to the manifest's version, resuming a kept ".part" where
// it can. True only when `dest` was replaced by a file of the manifest's
// SHA-256. On false `error_out` (when given) receives "Cancelled", "HTTP "
// and the status, "Send/Receive failed", "Cannot open file for writing",
// "Cannot write file" or "Rejected". A cancel or a broken transfer keeps the
// ".part" and its sidecar for the next attempt (of a file of kResumeMinBytes
// or more); a failed write, a body longer than the declared size or a
// complete file of another digest removes them. On false `fault_out` (when
// given) receives the kind of the failure (and the server's status), none
// for a cancel; its path is left to the caller.
bool download_resumable(const ResumableFile& file, const ResumeHooks& hooks, std::string* error_out,
                        FaultReport* fault_out = nullptr);

// After a successful update cycle every manifest file is in place, so kept
// downloads are of no further use: removes `dest` + ".part", ".part.meta" and
// ".chunks.part" (with their sidecars) of every destination in
// `entry_dests`, every ".part" whose sidecar is one of ours anywhere under
// `base_dir` (a file that left the manifest), with that sidecar, and the
// temporary files of sidecar writes a killed launcher left. Only regular files inside `base_dir` are
// removed; links are neither followed nor removed. Returns how many files
// were removed.
size_t remove_kept_downloads(const std::filesystem::path& base_dir,
                             const std::vector<std::filesystem::path>& entry_dests);

// Kept downloads can only come from a download phase. A mark in the
// configuration folder, made before the first transfer of a phase and cleared
// once the kept downloads are removed, spares every other cycle (a quick
// verification of a large client in particular) the walk of the launcher
// folder. False when the mark cannot be made; the caller then cleans anyway.
bool mark_downloads_started(const std::filesystem::path& config_dir);
// True when the mark is there.
bool downloads_marked(const std::filesystem::path& config_dir);
// The mark lists the manifest paths the phase is about to replace
// (`touched`, added to those an earlier unfinished phase listed), a JSON
// array of strings.
bool mark_downloads_started(const std::filesystem::path& config_dir, const std::vector<std::string>& touched = {});

// What an unfinished download phase (its mark still there) may have left
// half-known: a file renamed into place whose bytes a power cut took away can
// have the right size. Those files are checked by digest again.
struct UnfinishedDownloads {
  bool any = false;   // a mark is there
  bool all = false;   // a mark without a list: every file is in doubt
  std::vector<std::string> paths;  // sorted
  bool touched(const std::string& path) const;
};
UnfinishedDownloads read_unfinished_downloads(const std::filesystem::path& config_dir);
// After a successful cycle: remove_kept_downloads when the mark is there (or
// `regardless`), then the mark.
void remove_kept_downloads_if_marked(const std::filesystem::path& base_dir, const std::filesystem::path& config_dir,
                                     const std::vector<std::filesystem::path>& entry_dests, bool regardless);

// Waits `pause`, ending at once (false) when `cancel` or `stop` is raised.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>* cancel,
                          const std::atomic<bool>* stop);

}  // namespace varnholt
