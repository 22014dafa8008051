#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/update/chunked_update.h"
#include "core/update/manifest.h"
#include "core/launcher_backend.h"
#include "core/update/manifest_paths.h"
#include "core/options.h"
#include "core/update/ordered_checks.h"
#include "core/request_limits.h"
#include "core/update/resumable_download.h"
#include "core/update/release_trust.h"
#include "core/update/self_update.h"
#include "net/http_client.h"
#include "net/rate_limiter.h"
#include "net/sha256.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace varnholt {

namespace {

constexpr const char* kLauncherEntry = "VarnholtLauncher.exe";

struct DlTask {
  std::string path;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  std::filesystem::path dest;
  std::string chunks_url;
};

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
uint64_t room_needed(const std::vector<DlTask>& tasks) {
  uint64_t need = 0;
  for (const DlTask& t : tasks) {
    std::filesystem::path part = t.dest;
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
  const char* reason = verdict == ReleaseVerdict::older_release ? "senesnė laida"
                       : verdict == ReleaseVerdict::expired     ? "pasibaigęs galiojimas"
                                                                : nullptr;
  if (local_ready) {
    return std::string("Paruošta žaisti (atnaujinimas atmestas: ") + (reason ? reason : "netinkamas parašas") + ")";
  }
  return std::string("Atnaujinimas atmestas: ") + (reason ? reason : "netinkamas manifest.json parašas");
}

}  // namespace

bool swap_in_new_launcher(const std::filesystem::path& exe, const std::filesystem::path& new_exe) {
  const std::filesystem::path old_exe = old_exe_path(exe);
  std::error_code ec;
  std::filesystem::remove(old_exe, ec);
  if (!replace_file(exe, old_exe)) return false;
  if (!replace_file(new_exe, exe)) {
    // Never leave the folder without a launcher under its own name.
    replace_file(old_exe, exe);
    return false;
  }
  return true;
}

void LauncherBackend::run_update_cycle(bool full_verify) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = settings.server_url;
    snapshot.update_state = UpdateState::checking;
    snapshot.status_text = "Tikrinama serverio versija ir atnaujinimai...";
    snapshot.progress = 0.0;
    snapshot.bytes_done = 0;
    snapshot.bytes_total = 0;
    snapshot.files_done = 0;
    snapshot.files_total = 0;
    snapshot.fault_text.clear();
    snapshot.retry_seconds = 0;
  }
  base = strip_trailing_slashes(base);

  fetch_patch_notes(base);

  bool local_ready = local_client_ready();
  HttpResult r = http_get_string(base + "/api/launcher/manifest.json", "",
                                 request_options(10000, kManifestMaxBytes, &cancel_requested, &stop_requested));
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

  // With built-in keys only a signed, current release goes on: nothing is
  // checked, downloaded or replaced for a refused one.
  const ReleaseVerdict verdict =
      trust.required ? check_signed_release(trust, base, r.body, config_dir) : ReleaseVerdict::accepted;
  if (verdict != ReleaseVerdict::accepted && verdict != ReleaseVerdict::malformed) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_ready;
    snapshot.update_state = local_ready ? UpdateState::ready : UpdateState::failed;
    if (local_ready) snapshot.progress = 1.0;
    snapshot.status_text = refused_release_status(verdict, local_ready);
    return;
  }

  Manifest manifest;
  if (verdict == ReleaseVerdict::malformed || !read_manifest(r.body, manifest)) {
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

  if (!steam_mode && !manifest.launcher_exe_url.empty() && launcher_version != kLauncherVersion) {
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
    if (accepted && swap_in_new_launcher(exe, new_exe) && make_executable(exe, true) &&
        start_detached_process(exe, {CommandArg{"--cleanup-old", false}}, {})) {
      end_process_now(0);
    }
  }

  // Verification: the files are checked (and hashed) on several threads, but
  // their verdicts are taken in manifest order here, so the status, the
  // counters and the task list come out as one pass in order gives them.
  const bool quick = !full_verify && !bundle_dir.empty();
  std::vector<DlTask> tasks;
  uint64_t byte_total = 0;
  bool cancelled = false;
  const int count = static_cast<int>(files.size());
  int checked = 0;
  std::vector<std::filesystem::path> dests = client_file_destinations(
      files, base_dir, {kLauncherEntry, path_to_utf8(get_exe_path().filename())});
  const std::vector<std::filesystem::path> entry_dests = dests;  // before tasks take them
  std::vector<unsigned char> skipped(files.size(), 0);  // written by the checking thread
  auto stopping = [this] { return stop_requested.load() || cancel_requested.load(); };
  const FolderGuard inside(base_dir);  // resolved once for every entry
  bool checks_broke = false;           // out of memory while checking: nothing is downloaded
  try {
    run_checks_in_order(
        files.size(), quick ? 1 : verification_workers(),
        [&](size_t i) {
          // A folder on the way that is a link leading out of the launcher
          // folder makes the destination one outside it.
          skipped[i] = dests[i].empty() || !inside.existing_parents_inside(dests[i]);
          const ManifestEntry& e = files[i];
          return !skipped[i] && !stopping() && !e.negative_size && local_file_good(dests[i], e.size, e.sha256, quick);
        },
        [&](size_t i, bool good) {
          if (stopping()) {
            cancelled = true;
            return false;
          }
          if (skipped[i]) return true;
          ManifestEntry& e = files[i];
          ++checked;
          if (checked % 40 == 0 || checked == count) {
            std::lock_guard<std::mutex> lock(mutex);
            snapshot.status_text =
                "Tikrinami failai (" + std::to_string(checked) + " / " + std::to_string(count) + ")...";
            snapshot.progress = count == 0 ? 0.0 : checked * 0.15 / count;
            if (verification_observer) verification_observer(snapshot);
          }
          if (!good) {
            DlTask t;
            t.path = std::move(e.path);
            t.url = std::move(e.url);
            t.sha256 = std::move(e.sha256);
            t.size = e.size;
            t.dest = std::move(dests[i]);
            t.chunks_url = std::move(e.chunks_url);
            byte_total = saturating_add(byte_total, t.size);
            tasks.push_back(std::move(t));
          }
          return true;
        });
  } catch (...) {
    checks_broke = true;
  }
  if (checks_broke && !cancelled) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_client_ready();
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = "Nepavyko patikrinti kliento failų.";
    note_fault_locked("");
    return;
  }

  if (!cancelled && tasks.empty()) {
    remove_kept_downloads_if_marked(base_dir, config_dir, entry_dests, false);
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_client_ready();
    if (snapshot.game_ready) {
      snapshot.update_state = UpdateState::ready;
      snapshot.progress = 1.0;
      snapshot.status_text = "Paruošta žaisti · Engine v" + asset_version + " (visi failai naujausi)";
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
  const uint64_t needed = cancelled ? 0 : room_needed(tasks);
  if (!cancelled && free_disk_space(base_dir, room) && room < needed) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.game_ready = local_client_ready();
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = not_enough_space_text(needed, room);
    note_fault_locked("");
    return;
  }

  bool any_failed = false;
  uint64_t transfer_total = byte_total;  // less what chunked updates reused
  bool unmarked = false;                 // kept downloads may exist without the mark
  FaultCollector faults;                 // why files failed, for the player
  if (!cancelled) {
    unmarked = !mark_downloads_started(config_dir);
    const int task_count = static_cast<int>(tasks.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot.update_state = UpdateState::downloading;
      snapshot.bytes_done = 0;
      snapshot.bytes_total = 0;  // published as it becomes known (below)
      snapshot.files_done = 0;
      snapshot.files_total = task_count;
      snapshot.status_text = "Siunčiami atnaujinimai (" + std::to_string(task_count) + " failų)...";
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
    for (const DlTask& t : tasks) {
      if (!t.chunks_url.empty()) undecided_start = saturating_add(undecided_start, t.size);
    }
    std::atomic<uint64_t> undecided{undecided_start};
    std::atomic<int> finished{0};
    std::mutex finished_mutex;  // only for the wake-up when the last task ends
    std::condition_variable finished_cv;
    std::atomic<bool> failure{false};
    RateLimiter limiter;  // one limit for all workers, followed while they run
    {
      std::lock_guard<std::mutex> lock(mutex);
      limiter.set_rate(download_limit_bytes(settings.download_limit_kib));
    }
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
          const DlTask& t = tasks[index];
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
          resume.folder = &inside;
          // A chunked update that broke off keeps its chunks for the next try
          // instead of fetching the file whole.
          FaultReport fault;
          std::optional<DownloadFault> chunks_broke_off;
          hooks.retry_pauses = download_retry_pauses;
          hooks.broke_off = &chunks_broke_off;
          bool ok = update_by_chunks(ChunkedFile{t.url, t.chunks_url, t.sha256, t.size, t.dest}, hooks);
          decide();
          if (!ok && chunks_broke_off) {
            fault.kind = *chunks_broke_off;
          } else if (!ok) {
            ok = download_resumable(ResumableFile{t.url, t.sha256, t.size, t.dest, base_dir}, resume, nullptr, &fault);
          }
          if (!ok) {
            failure.store(true);
            fault.path = t.path;
            faults.note(std::move(fault));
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
      finished_cv.wait_for(lock, std::chrono::milliseconds(60),
                           [&] { return finished.load() >= task_count || running.load() == 0; });
    }
    for (auto& w : workers) w.join();
    transfer_total = byte_total - std::min<uint64_t>(byte_total, std::max<int64_t>(0, reused.load()));
    any_failed = failure.load();
    cancelled = cancel_requested.load() || stop_requested.load();
    if (!cancelled && !any_failed && finished.load() < task_count) any_failed = true;
  }
  // Every manifest file is in place: what kept downloads hold is not needed.
  if (!cancelled && !any_failed) remove_kept_downloads_if_marked(base_dir, config_dir, entry_dests, unmarked);

  std::lock_guard<std::mutex> lock(mutex);
  snapshot.game_ready = local_client_ready();
  snapshot.transfer_stalled = false;
  if (cancelled) {
    snapshot.update_state = snapshot.game_ready ? UpdateState::ready : UpdateState::failed;
    snapshot.status_text = "Atnaujinimas sustabdytas.";
  } else if (any_failed) {
    // The status stays the one every reader knows; the reason goes beside it.
    snapshot.update_state = UpdateState::failed;
    snapshot.status_text = "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.";
    note_fault_locked(faults.reason());
  } else {
    snapshot.update_state = UpdateState::ready;
    snapshot.progress = 1.0;
    snapshot.bytes_done = transfer_total;
    snapshot.bytes_total = transfer_total;
    snapshot.files_done = static_cast<int32_t>(tasks.size());
    snapshot.status_text = "Paruošta žaisti · Engine v" + asset_version;
  }
}

}  // namespace varnholt
