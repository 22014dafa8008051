#pragma once
// Plain value records shared by the backend and the window. Everything is
// copied in and out under the backend's lock; nothing here refers back to it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "varnholt_version.h"

namespace varnholt {

inline constexpr const char* kDefaultServerUrl = "https://play.varnholt.lt";
inline constexpr const char* kLauncherVersion = VARNHOLT_VERSION;

enum UpdateState : int32_t {
  checking = 0,
  ready = 1,
  updating_launcher = 2,
  downloading = 3,
  failed = 4,
};

struct LauncherSettings {
  std::string server_url = kDefaultServerUrl;
  std::string graphics_preset = "high";
  int32_t display_mode = 0;
  int32_t fps_cap = 0;
  bool show_fps_hud = true;
  bool vsync = true;
  int32_t download_limit_kib = 0;  // shared by every download; 0 or less = no limit
  // Serving verified update bytes to, and announcing them on, the local
  // network. Off: no listening socket and no announcement at all.
  bool lan_sharing = false;
  // What the neighbours may take from this launcher, shared by every transfer
  // to them; 0 or less = no limit.
  int32_t lan_upload_limit_kib = 20480;
  std::string auth_token;
  std::string account_id;
  std::string rsn;
  std::string username;

  bool operator==(const LauncherSettings&) const = default;
};

struct OnlinePlayerInfo {
  std::string rsn = "Karys";
  int32_t combat_level = 3;
  int32_t total_level = 19;
  std::string zone = "mistwood";
  std::string cape;

  bool operator==(const OnlinePlayerInfo&) const = default;
};

struct PatchNoteItem {
  std::string version;
  std::string date;
  std::string title;
  std::string tag;
  std::string banner_url;
  std::string banner_file;
  std::vector<std::string> highlights;

  bool operator==(const PatchNoteItem&) const = default;
};

struct PendingBanner {
  int32_t note_index = 0;
  std::vector<uint8_t> png_bytes;
};

struct LauncherSnapshot {
  int32_t update_state = UpdateState::checking;
  std::string status_text = "Tikrinama serverio būsena ir atnaujinimai...";
  std::string launcher_version = "1.0.0";
  std::string client_version = "1.0.0";
  std::string asset_version = "687";
  bool server_online = false;
  int32_t ping_ms = 0;
  int32_t online_count = 0;
  double progress = 0.0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  int32_t files_done = 0;
  int32_t files_total = 0;
  double speed_mb_s = 0.0;
  double eta_seconds = 0.0;
  bool game_ready = false;
  bool launcher_update_started = false;
  // Why the last cycle went offline or failed, shown beside the status text
  // (which stays as it is); empty after any other outcome.
  std::string fault_text;
  // Seconds until the launcher checks again by itself; 0 = no check planned.
  int32_t retry_seconds = 0;
  // No byte has come for a few seconds while files download.
  bool transfer_stalled = false;
  // The player paused the download: the cycle stopped as for a cancel, its
  // kept parts wait for the resume, and no check comes by itself meanwhile.
  // The next cycle clears it.
  bool update_paused = false;
  std::vector<PatchNoteItem> patch_notes;
  std::vector<OnlinePlayerInfo> online_players;
  std::vector<std::string> announcements;
  std::string boss_name = "Vorthrax, Pelenų Valdovas";
  std::string boss_tier = "PASAULIO BOSAS";
  int64_t boss_hp = 2500000;
  int64_t boss_max_hp = 2500000;
  int32_t boss_hp_pct = 100;
  bool boss_alive = true;
  int32_t boss_respawn_sec = 0;
  std::vector<std::pair<std::string, int64_t>> top_damagers;
  // The world values above came from the feed's last poll (false before the
  // first answer and after a failed poll), and when that answer was taken
  // (seconds since the epoch; 0 = never).
  bool world_live = false;
  int64_t world_fed_unix = 0;
  // The last patch notes request failed (the list holds what was fetched
  // before, if anything).
  bool patch_notes_failed = false;
  bool operator==(const LauncherSnapshot&) const = default;
};

}  // namespace varnholt
