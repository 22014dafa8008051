#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/installed_release.h"
#include "core/update/chunked_update.h"
#include "core/update/local_chunks.h"
#include "core/update/manifest.h"
#include "core/launcher_backend.h"
#include "core/lithuanian_plural.h"
#include "core/update/manifest_paths.h"
#include "core/options.h"
#include "core/update/ordered_checks.h"
#include "core/update/placed_files.h"
#include "core/request_limits.h"
#include "core/update/resumable_download.h"
#include "core/update/release_trust.h"
#include "core/update/self_update_trial.h"
#include "core/update/size_text.h"
#include "core/update/sources.h"
#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "net/sha256.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/folder_guard.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace varnholt {

namespace {

constexpr const char* kLauncherEntry = "VarnholtLauncher.exe";
// Checked small files placed (flushed to the disk, then renamed) together;
// each batch costs one write-back of the file system. The cycle's own thread
// places a step's worth at a time (an eighth of the files, within these
// bounds) while the workers go on with the transfers, so that little is left
// to place once the last file has come, and the file system is written back
// a few times per phase, not once per few files (each write-back holds up
// the workers' own file creations for a moment). A worker places a full
// batch itself only when that thread falls behind.
constexpr size_t kPlaceStepMin = 256;
constexpr size_t kPlaceBatch = 4096;

bool local_file_good(const std::filesystem::path& dest, uint64_t size, const std::string& sha, bool quick) {
  uint64_t actual = 0;
  if (!regular_file_size(dest, actual) || actual != size) return false;
  if (quick || sha.empty()) return true;
  return sha256_file_hex(dest) == sha;
}

// The setting in bytes per second; 0 (or less) is no limit.
uint64_t download_limit_bytes(int32_t kib) { return kib > 0 ? static_cast<uint64_t>(kib) * 1024 : 0; }

// a + b, held at the largest value instead of wrapping (declared sizes come
// from the server).
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The room the downloads still need: each ".part" grows to the file's size
// beside the old copy, less what a kept ".part" already holds.
uint64_t room_needed(const std::vector<size_t>& tasks, const std::vector<ManifestEntry>& files,
                     const ClientFileDestinations& dests) {
  uint64_t need = 0;
  for (const size_t i : tasks) {
    const ManifestEntry& t = files[i];
    std::filesystem::path part = dests.path(i);
    part += ".part";
    uint64_t kept = 0;
    if (!regular_file_size(part, kept) || kept > t.size) kept = 0;
    need = saturating_add(need, t.size - kept);
  }
  return need;
}

// The outcome of a manifest refused by the release checks: the player keeps
// what is installed.
std::string refused_release_status(ReleaseVerdict verdict, bool local_ready) {
  const char* reason = verdict == ReleaseVerdict::older_release    ? "senesnė laida"
                       : verdict == ReleaseVerdict::reused_release ? "laidos numeris jau panaudotas"
                       : verdict == ReleaseVerdict::expired        ? "pasibaigęs galiojimas"
                       : verdict == ReleaseVerdict::expiry_too_far ? "per ilgas galiojimas"
                                                                   : nullptr;
  if (local_ready) {
    return std::string("Paruošta žaisti (atnaujinimas atmestas: ") + (reason ? reason : "netinkamas parašas") + ")";
  }
  return std::string("Atnaujinimas atmestas: ") + (reason ? reason : "netinkamas manifest.json parašas");
}

// Names the files about to be placed in the record the uninstaller follows,
// before their first bytes land. A record that cannot be written does not stop
// the update: the uninstaller then only leaves those files behind.
void record_placed(const std::filesystem::path& base_dir, const std::vector<size_t>& tasks,
                   const ClientFileDestinations& dests) {
  record_placed_files(base_dir, tasks.size(), [&](size_t k) { return dests.path(tasks[k]); });
}

// The outcome of an entry whose folder on the way leads out of the launcher
// folder (a link), or could not be checked: it is neither written nor taken
// as up to date.
std::string refused_folder_status(const std::string& path, FolderVerdict verdict) {
  return (verdict == FolderVerdict::outside ? "Failo aplankas veda už žaidimo aplanko ribų: "
                                            : "Nepavyko patikrinti failo aplanko: ") +
         path;
}

// The stall window of a source: a tight download limit holds a transfer back
// between its blocks, which is no stall.
int stall_window_ms(int setting, uint64_t limit_bytes) {
  if (limit_bytes == 0) return setting;
  const uint64_t held = 16ull * 64 * 1024 * 1000 / limit_bytes;
  return static_cast<int>(std::max<uint64_t>(static_cast<uint64_t>(std::max(setting, 1)), std::min<uint64_t>(held, 600000)));
}

// One range of a chunked update from the best source that gives it whole;
// each source at fault is set aside, and the next goes on from the bytes
// already handed over.
bool range_from_sources(SourcePlanner& planner, const std::string& sha256, const std::string& url, uint64_t offset,
                        uint64_t length, const HttpSink& sink, HttpOptions options, int stall_ms,
                        std::string* error_out) {
  std::string error = "Send/Receive failed";
  uint64_t got = 0;
  const std::vector<SourceChoice> all = planner.candidates(url, sha256);
  if (all.size() > 1) options.timeout_ms = stall_ms;
  for (const SourceChoice& c : all) {
    const uint64_t before = got;
    const auto began = std::chrono::steady_clock::now();
    bool refused = false;
    options.follow_redirects = c.kind != SourceKind::peer;  // a neighbour cannot send the launcher elsewhere
    const bool ok = http_get_range(
        c.url, offset + got, length - got,
        [&](const char* data, size_t n) {
          if (!sink(data, n)) {
            refused = true;
            return false;
          }
          got += n;
          return true;
        },
        options, &error);
    planner.delivered(c.id, got - before, std::chrono::steady_clock::now() - began);
    if (ok) return true;
    if (refused || error == "Cancelled") break;
    planner.demote(c.id, error.rfind("HTTP 5", 0) == 0   ? SourceFault::server_error
                         : error == "HTTP 200"            ? SourceFault::bad_range
                         : error.rfind("HTTP ", 0) == 0   ? SourceFault::not_found
                                                          : SourceFault::stalled);
    if (got == length) return true;
  }
  if (error_out) *error_out = error;
  return false;
}

}  // namespace

void LauncherBackend::run_update_cycle(bool full_verify) {
  // The manifest, its entries and their destinations are large for a large
  // release: what they held goes back to the system when the cycle ends.
  const FreedMemoryReturn freed_memory_return;
  update_cycles_started.fetch_add(1);
  // A new launcher that failed its trial was replaced by this one: the
  // player is told with the cycle's outcome, whichever it is.
  struct RollbackNotice {
    LauncherBackend& backend;
    bool shown = false;
    ~RollbackNotice() {
      if (!shown) return;
      std::lock_guard<std::mutex> lock(backend.mutex);
      backend.snapshot.status_text = "Naujas paleidiklis nepasileido; grąžinta ankstesnė versija. " +
                                     backend.snapshot.status_text;
    }
  } rollback_notice{*this, !steam_mode && take_rollback_notice(get_exe_path())};
  std::string base;
  bool sharing = false;  // the files checked or placed here go into the verified-object table
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = settings.server_url;
    sharing = settings.lan_sharing;
    snapshot.update_state = UpdateState::checking;
    snapshot.status_text = "Tikrinama serverio versija ir atnaujinimai...";
    snapshot.progress = 0.0;
    snapshot.bytes_done = 0;
    snapshot.bytes_total = 0;
    snapshot.files_done = 0;
    snapshot.files_total = 0;
    snapshot.fault_text.clear();
    snapshot.retry_seconds = 0;
    snapshot.update_paused = false;
  }
  base = strip_trailing_slashes(base);
  // With sharing off the table holds nothing (and costs nothing).
  if (!sharing) verified_objects.clear();

  fetch_patch_notes(base);

  bool local_ready = local_client_ready();
  HttpResult r =
      http_get_string(base + "/api/launcher/manifest.json", "",
                      request_options(manifest_timeout_ms, kManifestMaxBytes, &cancel_requested, &stop_requested));
  // With built-in keys only a signed, current release goes on: nothing is
  // checked, downloaded or replaced for a refused one. A signature that does
  // not come is no answer, as a manifest that does not come.
  ReleaseCheck release = {};
  if (r.ok && trust.required) {
    release = check_signed_release(trust, base, r.body, config_dir, base_dir, &cancel_requested, &stop_requested);
    if (release.verdict == ReleaseVerdict::unreachable) {
      r.ok = false;
      r.error = release.error;
    }
  }
  // An accepted release that could not be recorded is said with the outcome.
  const std::string release_note = release.state_not_stored ? " · nepavyko įrašyti laidos būsenos" : "";
  if (!r.ok) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_ready;
    if (cancel_requested.load() || stop_requested.load()) {
      snapshot.update_state = local_ready ? UpdateState::ready : UpdateState::failed;
      snapshot.status_text = "Atnaujinimas sustabdytas.";
    } else if (local_ready) {
      snapshot.update_state = UpdateState::ready;
      snapshot.progress = 1.0;
      snapshot.status_text = steam_mode ? "Paruošta žaisti (SteamPipe)" : "Paruošta žaisti (Offline talpykla)";
    } else {
      snapshot.update_state = UpdateState::failed;
      snapshot.status_text = "Nepavyko pasiekti serverio (" + r.error + "). Patikrinkite ryšį.";
    }
    if (!cancel_requested.load() && !stop_requested.load()) note_fault_locked(manifest_fault_reason(r.status));
    return;
  }

  const ReleaseVerdict verdict = release.verdict;
  if (verdict != ReleaseVerdict::accepted && verdict != ReleaseVerdict::malformed) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_ready;
    snapshot.update_state = local_ready ? UpdateState::ready : UpdateState::failed;
    if (local_ready) snapshot.progress = 1.0;
    snapshot.status_text = refused_release_status(verdict, local_ready);
    return;
  }

  Manifest manifest;
  // The text goes as it is read: nothing after this needs it.
  if (verdict == ReleaseVerdict::malformed || !read_manifest_consuming(r.body, manifest)) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_ready;
    if (local_ready) {
      snapshot.update_state = UpdateState::ready;
      snapshot.status_text = "Paruošta žaisti";
    } else {
      snapshot.update_state = UpdateState::failed;
      snapshot.status_text = "Klaidingas manifest.json formatas";
    }
    return;
  }

  std::string().swap(r.body);  // the text is read: the entries hold what is needed
  // The mirrors the signed manifest names. Without any, every file comes
  // from its own URL alone, request for request as before there were any.
  std::vector<Source> other_sources;
  for (const ManifestMirror& m : manifest.mirrors) other_sources.push_back({SourceKind::mirror, m.url, m.weight, nullptr});
  // Made when the downloads begin, with the neighbours heard by then.
  std::unique_ptr<SourcePlanner> planner;
  const std::string& launcher_version = manifest.launcher_version;
  const std::string& asset_version = manifest.asset_version;
  std::vector<ManifestEntry>& files = manifest.files;
  {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.server_online = true;
    snapshot.ping_ms = static_cast<int32_t>(r.elapsed_ms);
    snapshot.launcher_version = launcher_version;
    snapshot.client_version = manifest.client_version;
    snapshot.asset_version = asset_version;
  }

  // A version whose launcher failed its trial is not taken again.
  if (!steam_mode && !manifest.launcher_exe_url.empty() && launcher_version != kLauncherVersion &&
      launcher_version_may_be_taken(get_exe_path(), launcher_version)) {
    std::string expected;
    for (const ManifestEntry& e : files) {
      if (e.path == kLauncherEntry) {
        expected = e.sha256;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot.update_state = UpdateState::updating_launcher;
      snapshot.status_text = "Atnaujinamas Varnholt Paleidiklis į v" + launcher_version + "...";
      snapshot.launcher_update_started = true;
    }
    const std::filesystem::path exe = get_exe_path();
    std::filesystem::path new_exe = exe;
    new_exe += ".new.exe";
    bool accepted = http_download_file(manifest.launcher_exe_url, new_exe, {}, cancel_requested, nullptr, 30000,
                                       {}, kLauncherDownloadMaxBytes) &&
                    !expected.empty() && sha256_file_hex(new_exe) == expected;
    if (accepted) {
      // Waits while the new launcher is on trial: it ends this process once
      // the new one has committed, or puts this one back.
      const HandOver h = hand_over_to_new_launcher(exe, new_exe, launcher_version, expected);
      if (h == HandOver::committed) end_process_now(0);
      if (h == HandOver::rolled_back) rollback_notice.shown = take_rollback_notice(exe) || rollback_notice.shown;
    }
    // Bytes refused (or not swapped in) do not stay beside the launcher under
    // a name that looks like one.
    std::error_code ec;
    std::filesystem::remove(new_exe, ec);
  }

  // Verification: the files are checked (and hashed) on several threads, but
  // their verdicts are taken in manifest order here, so the status, the
  // counters and the task list come out as one pass in order gives them.
  const bool quick = !full_verify && !bundle_dir.empty();
  // Files an unfinished cycle was replacing are checked by digest even in a
  // quick verification: a power cut can leave one of the right size.
  const UnfinishedDownloads unfinished = quick ? read_unfinished_downloads(config_dir) : UnfinishedDownloads{};
  // The files to download, by their element of `files`: the entries keep
  // what a download needs, and each destination is joined where it is used.
  std::vector<size_t> tasks;
  uint64_t byte_total = 0;
  bool cancelled = false;
  const int count = static_cast<int>(files.size());
  int checked = 0;
  // Joined again from the entries' paths where they are used (the entries
  // keep their "path" texts for it), so a large manifest holds no text per
  // destination.
  const ClientFileDestinations dests(files, base_dir,
                                     {kLauncherEntry, path_to_utf8(get_exe_path().filename()), kPlacedFilesRecord});
  // Every destination as a path, for the clean-up of kept downloads (made
  // only when there are kept downloads to remove).
  auto remove_kept_downloads_after = [&](bool regardless) {
    if (!regardless && !downloads_marked(config_dir)) return;
    std::vector<std::filesystem::path> entry_dests;
    entry_dests.reserve(dests.size());
    for (size_t i = 0; i < dests.size(); ++i) entry_dests.push_back(dests.path(i));
    remove_kept_downloads_if_marked(base_dir, config_dir, entry_dests, regardless);
  };
  // Written by the checking thread: the entry is ignored, or the verdict
  // for its folder when that is not inside the launcher folder.
  std::vector<unsigned char> skipped(files.size(), 0);
  std::vector<FolderVerdict> folder_verdicts(files.size(), FolderVerdict::inside);
  std::string refused_status;  // the first entry refused for its folder
  // The files found good by their digest in this pass, for the table.
  std::vector<std::pair<std::string, std::filesystem::path>> hashed_good;
  auto stopping = [this] { return stop_requested.load() || cancel_requested.load(); };
  const FolderGuard inside(base_dir);  // each folder on the way looked at once
  // The large files with a chunk index, whose chunks later updates may take.
  LocalChunks local_chunks(config_dir, base_dir);
  std::vector<ChunkedFileInPlace> chunked_in_place;
  auto record_local_chunks = [&] {
    local_chunks.record(chunked_in_place, request_options(10000, 0, &cancel_requested, &stop_requested));
  };
  bool checks_broke = false;           // out of memory while checking: nothing is downloaded
  try {
    run_checks_in_order(
        files.size(), verification_workers(),
        [&](size_t i) {
          std::filesystem::path::string_type name;
          skipped[i] = !dests.name(i, name);
          if (skipped[i]) return false;
          const std::filesystem::path dest(std::move(name));
          // A folder on the way that is a link leading out of the launcher
          // folder makes the destination one outside it.
          folder_verdicts[i] = inside.where(dest);
          const ManifestEntry& e = files[i];
          return folder_verdicts[i] == FolderVerdict::inside && !stopping() && !e.negative_size &&
                 local_file_good(dest, e.size, e.sha256, quick && !unfinished.touched(e.path));
        },
        [&](size_t i, bool good) {
          if (stopping()) {
            cancelled = true;
            return false;
          }
          if (skipped[i]) return true;
          const ManifestEntry& e = files[i];
          ++checked;
          if (checked % 40 == 0 || checked == count) {
            std::lock_guard<std::mutex> lock(mutex);
            snapshot.status_text =
                "Tikrinami failai (" + std::to_string(checked) + " / " + std::to_string(count) + ")...";
            snapshot.progress = count == 0 ? 0.0 : checked * 0.15 / count;
            if (verification_observer) verification_observer(snapshot);
          }
          if (folder_verdicts[i] == FolderVerdict::inside && !e.chunks_sha256.empty() && e.size >= kChunkedFileMinSize)
            chunked_in_place.push_back({e.path, dests.path(i), e.chunks_url, e.chunks_sha256, e.chunks_size, e.size});
          if (folder_verdicts[i] != FolderVerdict::inside) {
            if (refused_status.empty()) refused_status = refused_folder_status(e.path, folder_verdicts[i]);
          } else if (good) {
            // Only a file whose bytes were hashed here is known to be the
            // object; one checked by its size alone is not offered.
            if (sharing && !e.sha256.empty() && !(quick && !unfinished.touched(e.path))) {
              hashed_good.emplace_back(e.sha256, dests.path(i));
            }
          } else {
            byte_total = saturating_add(byte_total, e.size);
            tasks.push_back(i);
          }
          return true;
        });
  } catch (...) {
    checks_broke = true;
  }
  // The table becomes what this pass found: a file that changed since an
  // earlier cycle, or is about to be replaced, leaves it.
  if (sharing && !cancelled && !checks_broke) verified_objects.assign(hashed_good);
  std::vector<std::pair<std::string, std::filesystem::path>>().swap(hashed_good);
  if (checks_broke && !cancelled) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_client_ready();
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = "Nepavyko patikrinti kliento failų.";
    note_fault_locked("");
    return;
  }

  if (!cancelled && tasks.empty()) {
    if (refused_status.empty()) remove_kept_downloads_after(false);
    if (refused_status.empty()) record_local_chunks();
    // The file work is done before the outcome is published, outside the
    // lock the window's every frame takes: the version is on the disk by the
    // time the outcome can be seen.
    const bool game_ready = local_client_ready();
    if (refused_status.empty() && game_ready) store_installed_version(config_dir, asset_version);
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = game_ready;
    if (!refused_status.empty()) {
      snapshot.update_state = UpdateState::failed;
      snapshot.progress = 0.0;
      snapshot.status_text = refused_status;
    } else if (snapshot.game_ready) {
      snapshot.update_state = UpdateState::ready;
      snapshot.progress = 1.0;
      snapshot.status_text = "Paruošta žaisti · Engine v" + asset_version + " (visi failai naujausi)" + release_note;
      installed_release = asset_version;
    } else {
      snapshot.update_state = UpdateState::failed;
      snapshot.progress = 0.0;
      snapshot.status_text = "Kliento failai nerasti. Patikrinkite manifest.json.";
    }
    return;
  }

  // Not enough room is its own outcome, before any transfer: the downloads
  // would only fail one after another.
  uint64_t room = 0;
  const uint64_t needed = cancelled ? 0 : room_needed(tasks, files, dests);
  if (!cancelled && free_disk_space(base_dir, room) && room < needed) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_client_ready();
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = not_enough_space_text(needed, room);
    note_fault_locked("");
    return;
  }

  // Neighbours on the local network are asked first for what they hold
  // (heard now, so that a cycle with nothing to fetch does not wait for them).
  if (!cancelled && sharing && lan.peers) {
    for (Source& p : lan.peers()) other_sources.push_back(std::move(p));
  }
  if (!other_sources.empty()) planner = std::make_unique<SourcePlanner>(std::move(other_sources));

  bool any_failed = false;
  uint64_t transfer_total = byte_total;  // less what chunked updates reused
  bool unmarked = false;                 // kept downloads may exist without the mark
  FaultCollector faults;                 // why files failed, for the player
  if (!cancelled) {
    std::vector<std::string> touched;
    touched.reserve(tasks.size());
    for (const size_t i : tasks) touched.push_back(files[i].path);
    unmarked = !mark_downloads_started(config_dir, touched);
    record_placed(base_dir, tasks, dests);
    const int task_count = static_cast<int>(tasks.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot.update_state = UpdateState::downloading;
      snapshot.bytes_done = 0;
      snapshot.bytes_total = 0;  // published as it becomes known (below)
      snapshot.files_done = 0;
      snapshot.files_total = task_count;
      snapshot.status_text = "Siunčiami atnaujinimai (" + std::to_string(task_count) + " " +
                             lithuanian_plural(task_count, "failas", "failai", "failų") + ")...";
    }
    size_t next_index = 0;
    std::mutex next_mutex;
    std::atomic<uint64_t> bytes{0};
    // Bytes that chunked updates take from old local copies instead of the
    // server: the published total counts only what is transferred.
    std::atomic<int64_t> reused{0};
    // Sizes of the files that may go by chunks and have no plan yet: left
    // out of the published total until their plan (or the whole file) is
    // decided, so the total never shows more than will be transferred.
    uint64_t undecided_start = 0;
    for (const size_t i : tasks) {
      if (!files[i].chunks_url.empty()) undecided_start = saturating_add(undecided_start, files[i].size);
    }
    std::atomic<uint64_t> undecided{undecided_start};
    if (undecided_start > 0) {
      std::vector<std::string> changing;
      for (const size_t i : tasks) changing.push_back(files[i].path);
      local_chunks.load(changing);
    }
    std::atomic<int> finished{0};
    std::mutex finished_mutex;  // only for the wake-up when the last task ends
    std::condition_variable finished_cv;
    std::atomic<bool> failure{false};
    RateLimiter limiter;  // one limit for all workers, followed while they run
    int stall_ms = source_stall_ms;
    {
      std::lock_guard<std::mutex> lock(mutex);
      limiter.set_rate(download_limit_bytes(settings.download_limit_kib));
      stall_ms = stall_window_ms(source_stall_ms, download_limit_bytes(settings.download_limit_kib));
    }
    // Checked small files wait here for their place: one flush to the disk
    // for a batch of them instead of one each.
    std::mutex placing_mutex;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> to_place;
    // Which tasks ended with their checked file handed on to be placed (each
    // written by the worker that ran it), and the destinations that then
    // could not take their file: the rest go into the verified-object table.
    std::vector<unsigned char> task_ok(tasks.size(), 0);
    std::vector<std::filesystem::path> not_placed;  // under placing_mutex
    std::atomic<bool> step_ready{false};  // a step's worth waits: the cycle's thread places it
    const size_t place_step = std::clamp(tasks.size() / 8, kPlaceStepMin, kPlaceBatch);
    auto place_batch = [&](std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& batch) {
      std::vector<bool> placed;
      place_files(batch, placed);
      for (size_t i = 0; i < placed.size(); ++i) {
        if (placed[i]) continue;
        failure.store(true);
        // Why it could not take its place, for the player.
        FaultReport fault;
        fault.kind = file_held_open(batch[i].second) ? DownloadFault::in_use : write_fault_now();
        const std::u8string name = batch[i].second.lexically_relative(base_dir).generic_u8string();
        fault.path.assign(name.begin(), name.end());
        faults.note(std::move(fault));
        std::lock_guard<std::mutex> lock(placing_mutex);
        not_placed.push_back(batch[i].second);
      }
      batch.clear();
    };
    const auto started = std::chrono::steady_clock::now();
    // Workers still running: the figures loop also ends when the last one
    // leaves early (a thread that ran out of memory).
    std::atomic<int> running{0};
    auto worker = [&] {
      struct Leaving {
        std::atomic<int>& running;
        std::mutex& m;
        std::condition_variable& cv;
        ~Leaving() {
          running.fetch_sub(1);
          std::lock_guard<std::mutex> lock(m);
          cv.notify_all();
        }
      } leaving{running, finished_mutex, finished_cv};
      try {
        HttpConnection connection;  // this worker's own, kept between its files
        for (;;) {
          if (stop_requested.load() || cancel_requested.load()) return;
          size_t index;
          {
            std::lock_guard<std::mutex> lock(next_mutex);
            if (next_index >= tasks.size()) return;
            index = next_index++;
          }
          const ManifestEntry& t = files[tasks[index]];
          const std::filesystem::path dest = dests.path(tasks[index]);
          ChunkedUpdateHooks hooks;
          hooks.received = [&bytes, &limiter, this](uint64_t n) {
            bytes.fetch_add(n);
            limiter.take(n, &cancel_requested);  // ranges share the download limit
          };
          bool decided = t.chunks_url.empty();
          auto decide = [&] {
            if (!decided) undecided.fetch_sub(t.size);
            decided = true;
          };
          hooks.reused = [&reused, &decide](int64_t n) {
            decide();
            reused.fetch_add(n);
          };
          hooks.cancel = &cancel_requested;
          hooks.stop = &stop_requested;
          hooks.connection = &connection;
          hooks.timeout_ms = transfer_timeout_ms;
          hooks.local = &local_chunks;
          // Otherwise the whole file, resuming what an earlier attempt kept. Its
          // ".part" replaces `dest` only when the digest is the manifest's, so a
          // corrupt or tampered download never sits where the next quick
          // verification or an offline start would take it. An entry without a
          // digest cannot be checked: it is fetched, rejected, and the old file
          // stays. Every chunk is paid for in the shared bandwidth limit.
          ResumeHooks resume;
          resume.received = [&bytes, &limiter, this](uint64_t n) {
            bytes.fetch_add(n);
            return limiter.take(n, &cancel_requested, &stop_requested);
          };
          resume.kept = hooks.reused;
          resume.cancel = &cancel_requested;
          resume.stop = &stop_requested;
          resume.retry_pauses = download_retry_pauses;
          resume.on_pause = retry_observer;
          resume.connection = &connection;  // the worker's, kept from one file to the next
          resume.timeout_ms = transfer_timeout_ms;
          resume.folder = &inside;
          resume.place = [&](const std::filesystem::path& part, const std::filesystem::path& dest) {
            std::vector<std::pair<std::filesystem::path, std::filesystem::path>> full;
            {
              std::lock_guard<std::mutex> lock(placing_mutex);
              to_place.emplace_back(part, dest);
              if (to_place.size() >= kPlaceBatch) full.swap(to_place);
              if (to_place.size() == place_step) step_ready.store(true);
            }
            if (step_ready.load()) {
              std::lock_guard<std::mutex> lock(finished_mutex);
              finished_cv.notify_all();
            }
            if (!full.empty()) place_batch(full);
            return true;
          };
          // A chunked update that broke off keeps its chunks for the next try
          // instead of fetching the file whole.
          FaultReport fault;
          std::optional<DownloadFault> chunks_broke_off;
          hooks.retry_pauses = download_retry_pauses;
          hooks.broke_off = &chunks_broke_off;
          if (planner) {
            hooks.get_range = [&](const std::string& url, uint64_t offset, uint64_t length, const HttpSink& sink,
                                  const HttpOptions& options, std::string* error_out) {
              return range_from_sources(*planner, t.sha256, url, offset, length, sink, options, stall_ms, error_out);
            };
            resume.sources = planner.get();
            resume.stall_ms = stall_ms;
            resume.multi_source_min_bytes = multi_source_min_bytes;
            resume.range_bytes = multi_source_range_bytes;
          }
          bool ok = update_by_chunks(ChunkedFile{t.url, t.chunks_url, t.sha256, t.size, dest, t.chunks_sha256, t.chunks_size}, hooks);
          decide();
          if (!ok && chunks_broke_off) {
            fault.kind = *chunks_broke_off;
          } else if (!ok) {
            ok = download_resumable(ResumableFile{t.url, t.sha256, t.size, dest, base_dir}, resume, nullptr, &fault);
          }
          if (!ok) {
            failure.store(true);
            fault.path = t.path;
            faults.note(std::move(fault));
          } else {
            task_ok[index] = 1;
          }
          if (finished.fetch_add(1) + 1 == task_count) {
            std::lock_guard<std::mutex> lock(finished_mutex);
            finished_cv.notify_all();
          }
        }
      } catch (...) {
        failure.store(true);  // the file in hand counts as failed; the others go to the other workers
      }
    };
    std::vector<std::thread> workers;
    const int worker_count = std::min(4, task_count);
    for (int i = 0; i < worker_count; ++i) {
      running.fetch_add(1);
      try {
        workers.emplace_back(worker);
      } catch (...) {
        running.fetch_sub(1);  // fewer workers do the same work
        break;
      }
    }
    if (workers.empty()) {
      running.fetch_add(1);
      worker();  // no thread at all: the files go one after another on this one
    }
    uint64_t last_bytes = 0;
    auto last_change = started;
    double shown_progress = 0.0;  // the bar never goes back when a total grows
    while (finished.load() < task_count && running.load() > 0 && !stop_requested.load() &&
           !cancel_requested.load()) {
      const uint64_t d = bytes.load();
      const uint64_t known = byte_total - std::min<uint64_t>(byte_total, std::max<int64_t>(0, reused.load()));
      const uint64_t total = known - std::min(known, undecided.load());
      const auto now = std::chrono::steady_clock::now();
      if (d != last_bytes) {
        last_bytes = d;
        last_change = now;
      }
      const bool stalled = now - last_change >= stall_after;
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double speed = d / 1048576.0 / std::max(secs, 0.1);
      const double eta = (d < total && speed > 0.01) ? (total - d) / 1048576.0 / speed : 0.0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        snapshot.bytes_done = d;
        snapshot.bytes_total = total;
        snapshot.files_done = finished.load();
        snapshot.speed_mb_s = speed;
        snapshot.eta_seconds = eta;
        shown_progress = std::max(
            shown_progress, total == 0 ? 0.5 : std::clamp(0.15 + 0.85 * static_cast<double>(d) / total, 0.0, 1.0));
        snapshot.progress = shown_progress;
        snapshot.transfer_stalled = stalled;
        limiter.set_rate(download_limit_bytes(settings.download_limit_kib));
        if (download_observer) download_observer(snapshot);
      }
      // The outcome follows the last task at once, not at the next tick.
      std::unique_lock<std::mutex> lock(finished_mutex);
      finished_cv.wait_for(lock, std::chrono::milliseconds(60), [&] {
        return finished.load() >= task_count || running.load() == 0 || step_ready.load();
      });
      lock.unlock();
      if (step_ready.exchange(false)) {
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> step;
        {
          std::lock_guard<std::mutex> placing(placing_mutex);
          step.swap(to_place);
        }
        place_batch(step);
      }
    }
    for (auto& w : workers) w.join();
    place_batch(to_place);  // also after a cancel: these files are whole and checked
    // The renamed files' folders, once each, before anything counts them in place.
    flush_renamed_folders();
    if (sharing) {
      std::sort(not_placed.begin(), not_placed.end());
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (!task_ok[i]) continue;
        const ManifestEntry& t = files[tasks[i]];
        const std::filesystem::path dest = dests.path(tasks[i]);
        uint64_t size = 0;
        if (std::binary_search(not_placed.begin(), not_placed.end(), dest)) continue;
        if (regular_file_size(dest, size) && size == t.size) verified_objects.add(t.sha256, dest);
      }
    }
    transfer_total = byte_total - std::min<uint64_t>(byte_total, std::max<int64_t>(0, reused.load()));
    any_failed = failure.load();
    cancelled = cancel_requested.load() || stop_requested.load();
    if (!cancelled && !any_failed && finished.load() < task_count) any_failed = true;
  }
  // Every manifest file is in place: what kept downloads hold is not needed.
  if (!cancelled && !any_failed && refused_status.empty()) {
    remove_kept_downloads_after(unmarked);
    record_local_chunks();
  }

  // As above: the files are looked at and the version stored before the
  // lock is taken.
  const bool game_ready = local_client_ready();
  if (!cancelled && !any_failed && refused_status.empty()) store_installed_version(config_dir, asset_version);
  std::lock_guard<std::mutex> lock(mutex);
  snapshot.game_ready = game_ready;
  snapshot.transfer_stalled = false;
  if (cancelled) {
    snapshot.update_state = snapshot.game_ready ? UpdateState::ready : UpdateState::failed;
    // A pause is a stop the player will resume, said as such.
    snapshot.status_text = snapshot.update_paused && !stop_requested.load() ? "Atsisiuntimas pristabdytas."
                                                                             : "Atnaujinimas sustabdytas.";
  } else if (any_failed) {
    // The status stays the one every reader knows; the reason goes beside it.
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.";
    note_fault_locked(faults.reason());
  } else if (!refused_status.empty()) {
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = refused_status;
  } else {
    snapshot.update_state = UpdateState::ready;
    snapshot.progress = 1.0;
    snapshot.bytes_done = transfer_total;
    snapshot.bytes_total = transfer_total;
    snapshot.files_done = static_cast<int32_t>(tasks.size());
    snapshot.status_text = "Paruošta žaisti · Engine v" + asset_version + release_note;
    if (const uint64_t local = planner ? planner->bytes_from(SourceKind::peer) : 0; local > 0) {
      snapshot.status_text += " · iš vietinio tinklo: " + size_text(local);
    }
    installed_release = asset_version;
  }
}

}  // namespace varnholt
