#pragma once
// The one object behind the launcher window: settings, the snapshot the window
// draws, the configuration file, the account calls, the world feed, the patch
// notes, the update cycle and the game client launch. Its members are defined
// in one file per concern (config.cpp, accounts.cpp, world_feed.cpp,
// patch_notes.cpp, update_cycle.cpp, game_launch.cpp, launcher_backend.cpp).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/lan_link.h"
#include "core/records.h"
#include "core/update/release_trust.h"
#include "core/update/resumable_download.h"
#include "core/update/retry_schedule.h"
#include "core/update/verified_objects.h"
#include "core/session_store.h"

namespace varnholt {

// Folders the backend works in, resolved by the caller.
struct BackendFolders {
  std::filesystem::path base_dir;    // the launcher's own folder
  std::filesystem::path assets_dir;  // the launcher's images and fonts
  std::filesystem::path bundle_dir;  // empty = base_dir / "game_bundle"
  std::filesystem::path config_dir;  // holds launcher_config.json
};

// The folders of an installed launcher: base_dir from the running executable,
// assets_dir as found beside it, the per-user configuration folder.
BackendFolders resolve_default_folders(const std::filesystem::path& bundle_dir);

// The same from given facts: the executable's path and the per-user settings
// root (none when the platform knows no such folder).
BackendFolders resolve_folders(const std::filesystem::path& exe_path,
                               const std::optional<std::filesystem::path>& settings_root,
                               const std::filesystem::path& bundle_dir);

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

class LauncherBackend {
 public:
  LauncherBackend(const std::string& server_override, const std::filesystem::path& bundle_dir, bool steam_mode);
  LauncherBackend(const std::string& server_override, const BackendFolders& folders, bool steam_mode);
  ~LauncherBackend();
  LauncherBackend(const LauncherBackend&) = delete;
  LauncherBackend& operator=(const LauncherBackend&) = delete;

  // Lifecycle.
  void start_background();
  LauncherSnapshot get_snapshot();
  void request_refresh(bool full_verify);
  void cancel_update();
  // The download's pause: only while files download, it stops the cycle as
  // a cancel does (the kept ".part" files and chunk parts stay) and marks
  // the snapshot paused. The resume starts the next cycle, which goes on
  // from what was kept.
  void pause_update();
  void resume_update();

  // Configuration.
  void load_config();
  void save_config_locked();
  void update_settings(const LauncherSettings& next);
  LauncherSettings get_settings();

  // Accounts. A raised `cancel` ends the request (and stores nothing).
  bool login_account(const std::string& username, const std::string& password, std::string* error_out,
                     const std::atomic<bool>* cancel = nullptr);
  bool register_account(const std::string& username, const std::string& email, const std::string& password,
                        std::string* error_out, const std::atomic<bool>* cancel = nullptr);
  bool login_guest(std::string* error_out, const std::atomic<bool>* cancel = nullptr);
  void logout_account();

  // Feeds.
  void refresh_world_once();
  void fetch_patch_notes(const std::string& base_url);
  std::vector<PendingBanner> take_pending_banners();

  // Update cycle and launch.
  void run_update_cycle(bool full_verify);
  bool launch_game_client(std::string* error_out);

  // Thread bodies.
  void world_worker_loop();
  void sync_worker_loop();
  // Keeps local-network sharing in line with the setting, the installed
  // release and the game (runs only with a sharing link attached).
  void lan_worker_loop(std::optional<LanWanted> in_effect);

  std::filesystem::path base_dir;
  std::filesystem::path assets_dir;
  std::filesystem::path bundle_dir;
  std::filesystem::path config_dir;
  std::filesystem::path config_path;
  std::mutex mutex;
  LauncherSettings settings;
  LauncherSnapshot snapshot;
  std::vector<PendingBanner> pending_banners;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> refresh_requested{true};
  std::atomic<bool> full_verify_requested{false};
  // Update cycles begun so far (a launcher on trial commits after the first).
  std::atomic<int> update_cycles_started{0};
  bool steam_mode = false;
  // The release keys manifests must be signed by. The installed launcher's
  // constructor takes the built-in ones; the folders constructor starts with
  // none (unsigned manifests accepted).
  TrustAnchor trust;
  std::thread sync_thread;
  std::thread world_thread;
  std::thread lan_thread;

  // The client files this launcher may hand to its neighbours: those an
  // update cycle hashed or placed, each under the digest it was checked
  // against. Filled only while sharing is on.
  VerifiedObjects verified_objects;
  // Local-network sharing, when attached (see lan_link.h); declared after the
  // table it serves from, so that it ends first.
  LanLink lan;
  // The release installed here, as sharing announces it (under `mutex`).
  std::string installed_release;

  // Sees each verification progress publication as it is made (called under
  // `mutex`); empty in the launcher. The suites record the exact sequence
  // through it, which sampling copies could miss.
  std::function<void(const LauncherSnapshot&)> verification_observer;

  // Pauses before each new try of a client file whose transfer broke off
  // (1 s, 2 s, 4 s), and a hook told of each pause as it begins (empty in the
  // launcher). The suites shorten the pauses and watch them.
  std::vector<std::chrono::milliseconds> download_retry_pauses = default_retry_pauses();
  std::function<void(size_t retry, std::chrono::milliseconds pause)> retry_observer;

  // Each phase of an account request may take this long (the suites
  // shorten it).
  int account_timeout_ms = 10000;

  // Each phase (connect, send, every receive) of the cycle's manifest
  // request and of each client file transfer may take this long before the
  // request counts as broken off: a server that has gone silent ends the
  // cycle as one that is gone does (the suites shorten them).
  int manifest_timeout_ms = 10000;
  int transfer_timeout_ms = 30000;

  // After a cycle that went offline or failed, the sync thread checks again
  // by itself after these pauses (never while the game runs, and no more
  // once the player cancels), and tells the hook of each pause as it begins.
  // `game_running` is asked while a pause runs; empty = a started game
  // client still runs.
  RetrySchedule automatic_retry = default_retry_schedule();
  std::function<void(size_t attempt, std::chrono::milliseconds pause)> automatic_retry_observer;
  std::function<bool()> game_running;

  // A download phase without a byte for this long shows the stall; each
  // publication of its figures is shown to the hook (called under `mutex`,
  // empty in the launcher).
  std::chrono::milliseconds stall_after{4000};
  // With mirrors (or peers) to go on from, a source that delivers nothing
  // for this long is set aside for the cycle; a file of
  // `multi_source_min_bytes` or more is fetched in ranges from several
  // sources at once (`multi_source_range_bytes` each, 0: chosen by the
  // size). The suites shorten and lower them.
  int source_stall_ms = 5000;
  uint64_t multi_source_min_bytes = kMultiSourceMinBytes;
  uint64_t multi_source_range_bytes = 0;
  std::function<void(const LauncherSnapshot&)> download_observer;

 private:
  bool store_session_from_answer(const std::string& body, const std::string& default_username, bool* stored_token,
                                 std::string* error_out);
  bool post_account_request(const std::string& path, const std::string& body, const char* failure_prefix,
                            bool password_form, const std::string& default_username, std::string* error_out,
                            const std::atomic<bool>* cancel);
  std::filesystem::path game_bundle_dir() const;
  bool local_client_ready() const;
  // Publishes the outcome's fault and asks for an automatic check after it
  // (sync thread, `mutex` held).
  void note_fault_locked(const std::string& reason);
  bool is_game_running() const;
  LanWanted lan_wanted();

  // Set by a cycle whose outcome the sync thread should check again.
  bool retry_wanted = false;

  // What the protected storage holds (see session_store.h).
  StoredSession stored_session;
  // False when another user could write into (or owns) the configuration
  // folder: the session is then neither read from nor stored there, and
  // lives in memory for this run only.
  bool session_folder_private = false;
};

}  // namespace varnholt
