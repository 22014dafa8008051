#pragma once
// The launcher window's user interface: one object that draws the whole
// window once per frame from copies of the backend's snapshot and settings.
// The shell is in launcher_ui.cpp; each tab and the account dialog have their
// own file.
#include <imgui.h>

#include <map>
#include <string>
#include <vector>

#include "core/account_task.h"
#include "core/launcher_backend.h"
#include "core/lithuanian_plural.h"
#include "gfx/texture_loader.h"
#include "platform/process.h"
#include "ui/fx_particles.h"
#include "ui/launch_guard.h"
#include "ui/shortcut_keys.h"
#include "ui/theme.h"

namespace varnholt {

// The time a download has left, said once the estimate has settled: after
// a few seconds of downloading, smoothed, in whole minutes.
class TimeLeft {
 public:
  static constexpr double kSettleSeconds = 5.0;
  // `now`: seconds on the frame clock. Empty while not downloading or not
  // settled yet.
  std::string update(const LauncherSnapshot& snapshot, double now);

 private:
  double since_ = -1.0;   // when this download began; -1 = none
  double smoothed_ = 0.0;
};

// "liko apie N min." (N rounded, at least 1), or "liko mažiau nei minutė".
std::string time_left_text(double seconds);

class LauncherAppUI {
 public:
  void init(const GpuContext& gpu, LauncherBackend* backend, const LauncherFonts& fonts);
  void shutdown();
  void render(void* window, float delta_seconds, float time_seconds, bool& close_requested,
              bool& minimize_requested);
  void draw_sidebar(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos, ImVec2 size);

  void draw_play_tab(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos, ImVec2 size,
                     float delta_seconds, float time_seconds);
  void pump_pending_banners();
  void* resolve_patch_banner(int32_t index, const PatchNoteItem& item) const;
  void draw_patches_tab(const LauncherSnapshot& snapshot, ImVec2 pos, ImVec2 size);
  void draw_world_tab(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos, ImVec2 size);
  void draw_settings_tab(const LauncherSnapshot& snapshot, ImVec2 pos, ImVec2 size);
  void draw_auth_modal();
  // Empties the password field (and the library's edit copy of it).
  void forget_password();
  // Every way of closing the account dialog: drops a request on its way and
  // the password typed.
  void close_auth_dialog();
  // Ctrl+1..4 pick a tab, F5 asks for a refresh; not while the dialog is open.
  void handle_shortcuts();
  // Called by the frame loop just before the GUI's new-frame (reads the
  // queued key events, see ShortcutKeys).
  void before_new_frame();

  // The body child of the patches, world and settings tabs with its gold
  // heading and the gap below it; the caller ends the child.
  void begin_tab_body(const char* id, ImVec2 pos, ImVec2 size, const char* heading, float gap);

  GpuContext gpu;
  LauncherBackend* backend = nullptr;
  LauncherFonts fonts;
  FxParticles particles;
  GpuTexture hero_texture;
  // The background picture with the play tab's shade laid over it (see
  // play_backdrop.h); the tab draws the two layers itself without it.
  GpuTexture backdrop_texture;
  // The play tab's backdrop lies under the tab, so the window's own
  // background is not drawn: the title bar and the sidebar then draw their
  // colours as they show over it (chrome_colour), opaque.
  bool chrome_over_background = false;
  ImU32 chrome_colour(ImU32 colour) const;
  GpuTexture logo_texture;
  std::map<std::string, GpuTexture> named_textures;
  std::vector<GpuTexture> banner_textures;
  int32_t active_tab = 0;
  int32_t selected_patch = 0;
  LauncherSettings edit_settings;
  char server_url_buf[512] = {};
  bool auth_open = false;
  bool auth_register_mode = false;
  char auth_username[64] = {};
  char auth_email[128] = {};
  char auth_password[128] = {};
  ImGuiID password_field_id = 0;  // the password field's identifier, once drawn
  std::string auth_error;
  bool auth_dialog_shown = false;  // the dialog was drawn open in the last frame
  bool auth_focus_field = false;   // give the first field the keys next frame
  AccountTask account_task;        // the dialog's request on its way
  std::string notice_text;
  float notice_timer = 0.0f;
  bool notice_ok = false;  // a confirmation (drawn green), not a failure (red)
  // The last frame's snapshot showed an update cycle at work (the frame loop
  // keeps the display's rate for it).
  bool transfer_running = false;
  // The content of the last frame drawn, for `still`.
  LauncherSnapshot drawn_snapshot;
  LauncherSettings drawn_settings;
  int32_t drawn_tab = -1, drawn_patch = -1;
  int still_frames = 0;
  // A started game client holds the call-to-action (see LaunchGuard); the
  // count of running clients comes from the process facility (the suites
  // stand in for it).
  // The play footer's bar: the last progress of the work, kept through a
  // refusal or a failure.
  double shown_progress = 0.0;
  TimeLeft time_left;
  LaunchGuard launch_guard;
  ShortcutKeys shortcut_keys;
  // Set by the frame loop: the particles move only while someone may watch
  // them (focused, no game running); otherwise they hold still.
  bool particles_moving = true;
  float particles_time = 0.0f;
  // The last frames drew the same picture and nothing on it moves: the
  // frame loop may stop drawing until content_changed() or input.
  bool still = false;
  // Nothing but the play tab's motes changed in the last frames: the frame
  // loop may draw them at a slower pace.
  bool ambient_only = false;
  // What the next frame would draw differs from the last one drawn.
  bool content_changed();
  // How what would be drawn differs from the last frame drawn: not at all
  // (also a countdown tick off the play tab, which does not show it), only
  // by a tick of the retry countdown in place, or otherwise.
  enum class DrawnChange { none, countdown, layout };
  DrawnChange change_since_drawn(const LauncherSnapshot& snapshot, const LauncherSettings& settings) const;
  int (*running_clients)() = running_child_count;
};

// The update cycle is checking, replacing the launcher or downloading (the
// call-to-action reads "ATNAUJINAMA...").
bool update_busy(const LauncherSnapshot& snapshot);

// The call-to-action's state, first match wins: an update at work, a game
// ready to start (or just started: `launch_held`), else an update or repair.
enum class CallToAction { busy, play, game_started, repair };
CallToAction call_to_action(const LauncherSnapshot& snapshot, bool launch_held);
const char* call_to_action_label(CallToAction cta);

// How the play footer's status line reads at a glance: its colour, icon and
// the next step it names (none while ready or working).
enum class StatusTone { ready, working, paused, warning, failed, offline };
StatusTone status_tone(const LauncherSnapshot& snapshot);
ImVec4 status_tone_colour(StatusTone tone);
const char* status_next_step(StatusTone tone, const LauncherSnapshot& snapshot);

// The play footer's pause control beside its two buttons: "Pristabdyti"
// while files download, "Tęsti" once the download is paused, none otherwise.
enum class PauseControl { none, pause, resume };
PauseControl pause_control(const LauncherSnapshot& snapshot);

// The play footer's progress overlay ("%d%%" of progress x 100 + 0.5) and the
// text beside the status line (the download counters while downloading with
// a known total, else the graphics preset and the frame cap).
std::string progress_overlay_text(double progress);
std::string play_status_detail(const LauncherSnapshot& snapshot, const LauncherSettings& settings);

// The account dialog's top edge, as a share of the window's height.
inline constexpr float kAuthDialogTop = 0.22f;


// The settings tab holds edits not yet saved (the server field's text
// included).
bool settings_unsaved(const LauncherSettings& edit, const char* server_url_buf, const LauncherSettings& stored);

// The world tab's mark on values that are not live: when the feed last
// answered (local time), or that it never has.
std::string world_staleness_text(int64_t fed_unix);

// The server card's state at a glance: reached with the world's values
// live (ready), reached but its last answer missing, so the figures are the
// last ones known (warning), never reached (offline). Its text stays
// "SERVERIS VEIKIA" once the server has answered.
StatusTone server_card_tone(const LauncherSnapshot& snapshot);
// The card's dot and title colour for that state.
ImU32 server_card_colour(StatusTone tone);

// Lit signal bars (of four) for an answer time; none before the first.
int signal_bars(int32_t ping_ms);

// A cape colour the world feed gives as "#RRGGBB" (or "RRGGBB"), packed
// opaque; 0 for anything else.
uint32_t cape_colour(const std::string& cape);

// The shell's tagline under the play tab's title.
inline constexpr const char* kTagline =
    "Gimtoji darbalaukio versija · Dedikuotos GPU našumas · 3D iškvietimai ir 120 apsiaustų";

}  // namespace varnholt
