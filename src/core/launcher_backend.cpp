/*
 * Builds the launcher's backend object and runs its background work. Construction settles the
 * folders, loads the configuration and applies the server override; `start_background` then starts
 * the sync and world threads, plus a sharing thread when a link is attached. Callers steer the
 * sync thread through atomic flags that it polls, while the running threads exchange settings and
 * snapshot data under `mutex`. A cycle that leaves `retry_wanted` set makes the sync loop plan
 * another check with a countdown, unless it was stopped or cancelled. The destructor raises the
 * stop and cancel flags, joins the threads and only then drops the sharing link.
 */
#include "core/launcher_backend.h"

#include "core/installed_release.h"

#include <chrono>
#include <optional>
#include <random>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace varnholt {

namespace {

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as no directory instead of
  // throwing.
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

BackendFolders resolve_default_folders(const std::filesystem::path& bundle_dir) {
  return resolve_folders(get_exe_path(), per_user_settings_root(), bundle_dir);
}

BackendFolders resolve_folders(const std::filesystem::path& exe_path,
                               const std::optional<std::filesystem::path>& settings_root,
                               const std::filesystem::path& bundle_dir) {
  BackendFolders f;
  f.base_dir = exe_path.parent_path();
  f.assets_dir = f.base_dir / "launcher_assets";
  if (!is_existing_directory(f.assets_dir)) {
    // With the executable in /w/build/bin this gives /w/launcher/assets. If that is missing too,
    // the first choice stays, so `assets_dir` can name a folder that does not exist.
    std::filesystem::path alt = f.base_dir.parent_path().parent_path() / "launcher" / "assets";
    if (is_existing_directory(alt)) f.assets_dir = alt;
  }
  f.bundle_dir = bundle_dir;
  if (settings_root) {
    f.config_dir = *settings_root / "Varnholt";
  } else {
    f.config_dir = f.base_dir / "userdata";
  }
  return f;
}

LauncherBackend::LauncherBackend(const std::string& server_override, const std::filesystem::path& bundle,
                                 bool steam)
    : LauncherBackend(server_override, resolve_default_folders(bundle), steam) {
  trust = built_in_trust_anchor();
}

LauncherBackend::LauncherBackend(const std::string& server_override, const BackendFolders& folders, bool steam)
    : base_dir(folders.base_dir),
      assets_dir(folders.assets_dir),
      bundle_dir(folders.bundle_dir),
      config_dir(folders.config_dir),
      config_path(folders.config_dir / "launcher_config.json"),
      steam_mode(steam) {
  // The folder holds the session: made for this user alone, and trusted with
  // the session only when no one else can write into it.
  create_private_folder(config_dir);
  // Decided before `load_config`, because a folder that others can write into must not supply the
  // session.
  session_folder_private = folder_is_private(config_dir);
  load_config();
  // Until a manifest names another, the title shows the installed release.
  if (std::string installed = load_installed_version(config_dir); !installed.empty()) {
    snapshot.asset_version = installed;
    installed_release = installed;
  }
  if (!server_override.empty()) {
    std::lock_guard<std::mutex> lock(mutex);
    // Applied after `load_config`, so that a configured address cannot replace the one given at
    // start.
    settings.server_url = server_override;
  }
}

LauncherBackend::~LauncherBackend() {
  // The flags go up before the first join, since the loops end only once they see the stop flag.
  stop_requested.exchange(true);
  cancel_requested.exchange(true);
  if (sync_thread.joinable()) sync_thread.join();
  if (world_thread.joinable()) world_thread.join();
  if (lan_thread.joinable()) lan_thread.join();
  lan = LanLink{};  // sharing ends before the table it serves from
}

void LauncherBackend::start_background() {
  if (lan.apply) {
    // Sharing is in place before the first cycle plans its downloads, so
    // that the cycle can ask the neighbours that answer at once.
    const LanWanted first = lan_wanted();
    std::optional<LanWanted> in_effect;
    // An empty `in_effect` tells the sharing thread that this first try failed.
    if (lan.apply(first)) in_effect = first;
    lan_thread = std::thread(&LauncherBackend::lan_worker_loop, this, in_effect);
  }
  sync_thread = std::thread(&LauncherBackend::sync_worker_loop, this);
  world_thread = std::thread(&LauncherBackend::world_worker_loop, this);
}

LanWanted LauncherBackend::lan_wanted() {
  LanWanted wanted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    wanted.enabled = settings.lan_sharing;
    wanted.release = installed_release;
    if (wanted.enabled && settings.lan_upload_limit_kib > 0) {
      // A limit of 500 KiB becomes 512000 bytes; a limit of zero or less leaves the field at 0.
      wanted.upload_bytes_per_second = static_cast<uint64_t>(settings.lan_upload_limit_kib) * 1024;
    }
  }
  // Asked after the lock is released, so a `game_running` hook may itself take `mutex`. With
  // sharing off the game is not asked about, so its starts and ends do not change the wanted
  // state.
  wanted.game_running = wanted.enabled && is_game_running();
  return wanted;
}

void LauncherBackend::lan_worker_loop(std::optional<LanWanted> in_effect) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(100);
  // A state that could not be had (the discovery port taken, say) is tried
  // again after this long rather than on every tick.
  constexpr auto kRetry = std::chrono::seconds(5);
  std::optional<LanWanted> failed;
  Clock::time_point failed_at = Clock::now();
  // The first try failed just before this thread began, so the same state waits out `kRetry` from
  // now.
  if (!in_effect) failed = lan_wanted();
  while (!stop_requested.load()) {
    const LanWanted wanted = lan_wanted();
    // An empty `failed` or a changed wish is due at once; only the state that just failed has to
    // wait.
    const bool retry_due = failed != wanted || Clock::now() - failed_at >= kRetry;
    if (in_effect != wanted && retry_due) {
      if (lan.apply(wanted)) {
        in_effect = wanted;
        failed.reset();
      } else {
        // Forgetting the old state makes a switch back to it call `apply` again instead of
        // assuming it still holds.
        in_effect.reset();
        failed = wanted;
        failed_at = Clock::now();
      }
    }
    std::this_thread::sleep_for(kTick);
  }
  lan.apply(LanWanted{});  // off: no socket stays open
}

LauncherSnapshot LauncherBackend::get_snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return snapshot;
}

void LauncherBackend::request_refresh(bool full_verify) {
  // The refresh flag must be raised last: the sync loop consumes it first and then reads the
  // verify flag. Clearing the cancel flag keeps an earlier cancel from carrying over into the new
  // cycle.
  full_verify_requested.exchange(full_verify);
  cancel_requested.exchange(false);
  refresh_requested.exchange(true);
}

void LauncherBackend::cancel_update() { cancel_requested.exchange(true); }

void LauncherBackend::pause_update() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Returning here leaves the cancel flag alone, so a pause outside the download phase does not
    // stop a cycle.
    if (snapshot.update_state != UpdateState::downloading || snapshot.update_paused) return;
    snapshot.update_paused = true;
  }
  cancel_requested.exchange(true);
}

void LauncherBackend::resume_update() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!snapshot.update_paused) return;
    snapshot.update_paused = false;
  }
  request_refresh(false);
}

void LauncherBackend::world_worker_loop() {
  while (!stop_requested.load()) {
    refresh_world_once();
    // Sixty sleeps of 100 ms leave about six seconds between refreshes, yet a stop is noticed
    // after one sleep at most.
    for (int i = 0; i < 60; ++i) {
      if (stop_requested.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void LauncherBackend::sync_worker_loop() {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  constexpr milliseconds kTick(150);
  std::minstd_rand jitter(std::random_device{}());
  size_t attempt = 0;                 // automatic checks since the last good outcome
  std::optional<milliseconds> left;   // of the planned pause; none = no check planned
  Clock::time_point last_tick = Clock::now();
  int32_t shown = -1;                 // the countdown last published
  auto publish = [&](int32_t secs) {
    if (secs == shown) return;
    shown = secs;
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.retry_seconds = secs;
  };
  while (!stop_requested.load()) {
    bool run = false, full = false;
    const Clock::time_point now = Clock::now();
    const milliseconds elapsed = std::chrono::duration_cast<milliseconds>(now - last_tick);
    // Updated on each pass, even while the game runs, so that time spent playing is not later
    // taken off the pause.
    last_tick = now;
    if (refresh_requested.exchange(false)) {
      run = true;
      full = full_verify_requested.exchange(false);
    } else if (left) {
      if (cancel_requested.load()) {
        left.reset();  // the player stopped it: no more checks until asked
        publish(0);
      } else if (is_game_running()) {
        publish(0);  // the pause waits for the game to end
      } else {
        *left -= std::min(*left, elapsed);
        if (left->count() == 0) {
          run = true;
        } else {
          // Rounded up: 1500 ms shows 2, and the last millisecond still shows 1 rather than 0.
          publish(static_cast<int32_t>((left->count() + 999) / 1000));
        }
      }
    }
    if (run) {
      left.reset();
      // No countdown equals -1, so the next `publish` writes to the snapshot even if the figure is
      // the one shown before.
      shown = -1;
      retry_wanted = false;
      run_update_cycle(full);
      if (!retry_wanted) {
        attempt = 0;
      } else if (!stop_requested.load() && !cancel_requested.load()) {
        // The first failure passes attempt 0. The count grows when a pause is planned and returns
        // to 0 after a cycle that wants no retry, so failed checks the player asked for count too.
        const milliseconds pause = automatic_retry.pause(attempt, static_cast<uint32_t>(jitter()));
        if (pause.count() > 0) {
          left = pause;
          publish(static_cast<int32_t>((pause.count() + 999) / 1000));
          if (automatic_retry_observer) automatic_retry_observer(attempt, pause);
          ++attempt;
        }
      }
      // The cycle's own duration must not be taken off the pause just planned.
      last_tick = Clock::now();
    }
    // A short remainder cuts the sleep: with 40 ms left the loop sleeps 40 ms, not 150.
    std::this_thread::sleep_for(left ? std::min(kTick, std::max(*left, milliseconds(1))) : kTick);
  }
}

void LauncherBackend::note_fault_locked(const std::string& reason) {
  snapshot.fault_text = reason;
  retry_wanted = true;
}

bool LauncherBackend::is_game_running() const {
  return game_running ? game_running() : running_child_count() > 0;
}

std::filesystem::path LauncherBackend::game_bundle_dir() const {
  return bundle_dir.empty() ? base_dir / "game_bundle" : bundle_dir;
}

bool LauncherBackend::local_client_ready() const {
  std::error_code ec1, ec2;
  // Both files must be present; a lookup error counts as a missing file.
  return std::filesystem::is_regular_file(base_dir / "VarnholtClient.exe", ec1) &&
         std::filesystem::is_regular_file(game_bundle_dir() / "index.html", ec2);
}

}  // namespace varnholt
