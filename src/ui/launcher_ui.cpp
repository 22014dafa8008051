/*
 * Loads the launcher's textures once and then draws the whole window anew in each render call. A
 * frame handles pending banners and shortcuts, takes one snapshot and one settings copy, works out
 * whether the picture is still, and draws the title bar, sidebar, current tab and account dialog
 * in that order. before_new_frame has to run ahead of it, because handle_shortcuts collects the
 * tab key found there. Between frames, content_changed repeats render's comparison with the last
 * drawn content, so the frame loop can tell when a still picture is out of date.
 */
#include "ui/launcher_ui.h"

#include <imgui_internal.h>

#include "ui/play_backdrop.h"

#include <algorithm>
#include <cstdio>

#include "platform/read_file.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace varnholt {

namespace {

constexpr float kTitleBarHeight = 38.0f;
constexpr float kSidebarWidth = 248.0f;
// The position in this list is the active_tab value, so the order must match the switch in render.
const char* const kTabLabels[4] = {"Žaisti", "Atnaujinimai", "Pasaulis", "Nustatymai"};


}  // namespace

// Needs a current library context and a backend that is not null, since both are used at once. The
// theme has to be applied before, because the backdrop below is baked with its colours.
void LauncherAppUI::init(const GpuContext& context, LauncherBackend* b, const LauncherFonts& f) {
  gpu = context;
  backend = b;
  account_task.set_backend(b);
  // Every control can be reached with the keyboard; the focus frame is the
  // theme's gold (apply_varnholt_theme).
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The library opens no file of its own: no settings file, no log file.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  fonts = f;
  particles.init(72);
  const std::filesystem::path assets = backend->assets_dir;
  load_texture_from_file(gpu, assets / "launcher_hero_bg.png", hero_texture);
  load_texture_from_file(gpu, assets / "launcher_icon.png", logo_texture);
  {
    // The bake needs the picture's pixels in memory, so the file is read again besides the texture
    // load. If a step fails, backdrop_texture stays empty and render keeps the window's own
    // background.
    std::vector<uint8_t> bytes;
    DecodedImage picture;
    if (hero_texture.srv && read_file_bytes(assets / "launcher_hero_bg.png", bytes, 64u << 20) &&
        decode_image_rgba(bytes.data(), bytes.size(), picture)) {
      const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      // Adding 0.5 rounds to the nearest byte: 0.05 gives 13.25 and so 13, where plain truncation
      // of 12.75 would give 12.
      const uint8_t under[3] = {static_cast<uint8_t>(bg.x * 255.0f + 0.5f), static_cast<uint8_t>(bg.y * 255.0f + 0.5f),
                                static_cast<uint8_t>(bg.z * 255.0f + 0.5f)};
      bake_play_backdrop(picture, under);
      load_texture_from_pixels(gpu, picture, backdrop_texture);
    }
  }
  // Only a picture that loaded gets an entry, so a name missing from the map means there is no
  // texture for it.
  for (const char* name : {"patch_banner_v687.png", "patch_banner_emberdeep.png", "launcher_hero_bg.png"}) {
    GpuTexture t;
    if (load_texture_from_file(gpu, assets / path_from_utf8(name), t)) named_textures[name] = t;
  }
  // The settings tab works on this separate copy. The server address is cut to the buffer's 511
  // characters and always terminated.
  edit_settings = backend->get_settings();
  std::snprintf(server_url_buf, sizeof(server_url_buf), "%s", edit_settings.server_url.c_str());
}

// The containers are cleared after the release, so no lookup can return a released texture.
void LauncherAppUI::shutdown() {
  release_texture(hero_texture);
  release_texture(logo_texture);
  release_texture(backdrop_texture);
  for (auto& [name, t] : named_textures) release_texture(t);
  named_textures.clear();
  for (auto& t : banner_textures) release_texture(t);
  banner_textures.clear();
}

void LauncherAppUI::render(void* window, float delta_seconds, float time_seconds, bool& close_requested,
                           bool& minimize_requested) {
  pump_pending_banners();
  if (notice_timer > 0.0f) {
    // The timer ends at exactly 0, which lets `moving` below become false. The negated test also
    // ends it if the frame time is NaN.
    notice_timer -= delta_seconds;
    if (!(notice_timer > 0.0f)) notice_timer = 0.0f;
  }
  handle_shortcuts();
  // Taken once, after the shortcuts, so every part of the frame draws the same state.
  const LauncherSnapshot snapshot = backend->get_snapshot();
  const LauncherSettings settings = backend->get_settings();
  transfer_running = update_busy(snapshot);
  {
    // The library needs a few frames after any change (hover, layout of a
    // window that appears), so the picture counts as still after three
    // frames with the same content and nothing that moves.
    const DrawnChange change = change_since_drawn(snapshot, settings);
    const bool same = change == DrawnChange::none;
    const bool ambient = active_tab == 0 && particles_moving;
    const bool moving = notice_timer > 0.0f || auth_open || account_task.busy() || ImGui::IsAnyItemActive();
    // A layout change sets the count to 0; three unchanged frames then make it 1, 2 and 3, and the
    // third is the first to count as still.
    if (moving || change == DrawnChange::layout) {
      still_frames = 0;
    } else if (change == DrawnChange::countdown) {
      // A tick of the countdown changes one figure in place: this frame
      // shows it, and there is nothing to settle.
      still_frames = std::max(still_frames, 3);
    } else {
      ++still_frames;
    }
    still = still_frames >= 3 && !ambient;
    // The motes go on drawing frames, which also let the library settle.
    ambient_only = still_frames >= 1 && ambient;
    // A countdown tick off the play tab counts as no change, so the older retry_seconds stays
    // stored. That does no harm: going back to the play tab is a layout change and stores a fresh
    // copy.
    if (!same) {
      drawn_snapshot = snapshot;
      drawn_settings = settings;
      drawn_tab = active_tab;
      drawn_patch = selected_patch;
    }
  }

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float W = display.x, H = display.y;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(W, H));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The play tab's opaque backdrop covers the tab's area: the window's own
  // background is then drawn only where the title bar and the sidebar lie.
  const bool backdrop = active_tab == 0 && backdrop_texture.srv;
  ImGui::Begin("##VarnholtLauncherRoot", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | (backdrop ? ImGuiWindowFlags_NoBackground : 0));
  // Begin has already read the three values. They are popped at once so that the windows opened
  // further down do not inherit them.
  ImGui::PopStyleVar(3);

  // Draw-list coordinates are screen coordinates. They agree with the cursor positions used here
  // because the root window sits at (0, 0).
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Must be set before the first chrome_colour call; draw_sidebar relies on it too.
  chrome_over_background = backdrop;
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, kTitleBarHeight), chrome_colour(IM_COL32(7, 10, 17, 250)));
  dl->AddLine(ImVec2(0, kTitleBarHeight), ImVec2(W, kTitleBarHeight), IM_COL32(212, 168, 75, 72));

  ImGui::SetCursorPos(ImVec2(14, 9));
  {
    FontScope font_scope(fonts.bold);
    ImGui::TextColored(ImVec4(0.95f, 0.80f, 0.35f, 1.0f), "%s", "VARNHOLT LAUNCHER");
  }
  ImGui::SameLine(0, 12);
  ImGui::TextDisabled("v%s  |  Engine v%s", kLauncherVersion, snapshot.asset_version.c_str());

  ImGui::SetCursorPos(ImVec2(0, 0));
  // Not a Tab stop: it has nothing to do for a key, and no frame to show.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  // At a width of 1000 the drag area ends at 904 and the buttons begin at 916, so it never covers
  // them. The lower bound of 1 matters in a very narrow window, because the library does not
  // accept an invisible button of zero size.
  ImGui::InvisibleButton("##TitleDrag", ImVec2(std::max(1.0f, W - 96), kTitleBarHeight));
  ImGui::PopItemFlag();
  // The library reports dragging only after the mouse has moved past its threshold, so a plain
  // click does not start a window move.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) begin_window_move(window);

  ImGui::SetCursorPos(ImVec2(W - 84, 5));
  {
    ButtonColors colours(palette::minimise);
    // Both request flags are only ever set to true here, so the caller has to clear them
    // beforehand.
    if (ImGui::Button("_##Min", ImVec2(34, 28))) minimize_requested = true;
  }
  ImGui::SameLine(0, 6);
  {
    ButtonColors colours(palette::close);
    if (ImGui::Button("X##Cls", ImVec2(34, 28))) close_requested = true;
  }

  draw_sidebar(snapshot, settings, ImVec2(0, kTitleBarHeight), ImVec2(kSidebarWidth, H - kTitleBarHeight));

  const ImVec2 tab_pos(kSidebarWidth, kTitleBarHeight);
  const ImVec2 tab_size(W - kSidebarWidth, H - kTitleBarHeight);
  // A tab clicked in the sidebar just above is already drawn by this switch, although `backdrop`
  // was chosen for the previous tab. The next frame sees the difference from drawn_tab and starts
  // settling again.
  switch (active_tab) {
    case 0: draw_play_tab(snapshot, settings, tab_pos, tab_size, delta_seconds, time_seconds); break;
    case 1: draw_patches_tab(snapshot, tab_pos, tab_size); break;
    case 2: draw_world_tab(snapshot, settings, tab_pos, tab_size); break;
    default: draw_settings_tab(snapshot, tab_pos, tab_size); break;
  }

  ImGui::GetWindowDrawList()->AddRect(ImVec2(0.5f, 0.5f), ImVec2(W - 0.5f, H - 0.5f), IM_COL32(212, 168, 75, 85));
  // Drawn before End, because a popup's identifier is derived from the current window and has to
  // be the same in each frame.
  draw_auth_modal();
  ImGui::End();
}

void LauncherAppUI::before_new_frame() { shortcut_keys.scan_queue(); }

StatusTone server_card_tone(const LauncherSnapshot& snapshot) {
  if (!snapshot.server_online) return StatusTone::offline;
  return snapshot.world_live ? StatusTone::ready : StatusTone::warning;
}

// Tones that server_card_tone does not return, such as paused, share the offline red.
ImU32 server_card_colour(StatusTone tone) {
  switch (tone) {
    case StatusTone::ready: return IM_COL32(52, 224, 143, 255);
    case StatusTone::warning: return IM_COL32(250, 194, 77, 255);
    default: return IM_COL32(245, 107, 107, 255);
  }
}

// The upper limits are exclusive: 59 ms lights four bars, 60 three, 120 two and 250 one. Zero or
// less stands for no answer yet.
int signal_bars(int32_t ping_ms) {
  if (ping_ms <= 0) return 0;
  if (ping_ms < 60) return 4;
  if (ping_ms < 120) return 3;
  if (ping_ms < 250) return 2;
  return 1;
}

// Blends by the colour's own alpha: a channel of 0.2 at alpha 0.5 over a background of 0.1 gives
// 0.15. Without the backdrop the colour keeps its alpha, since the window's background is really
// drawn beneath it.
ImU32 LauncherAppUI::chrome_colour(ImU32 colour) const {
  if (!chrome_over_background) return colour;
  // The colour as it shows over the window's background, drawn opaque in
  // one layer instead of two.
  const ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x * c.w + bg.x * (1 - c.w), c.y * c.w + bg.y * (1 - c.w),
                                               c.z * c.w + bg.z * (1 - c.w), 1.0f));
}

LauncherAppUI::DrawnChange LauncherAppUI::change_since_drawn(const LauncherSnapshot& snapshot,
                                                             const LauncherSettings& settings) const {
  if (settings != drawn_settings || active_tab != drawn_tab || selected_patch != drawn_patch) return DrawnChange::layout;
  if (snapshot == drawn_snapshot) return DrawnChange::none;
  // Puts the old countdown into a copy to see whether anything else differs. If retry_seconds went
  // from 9 to 8 alone, the copy equals the drawn snapshot; if another field changed as well, it
  // does not, and the frame counts as layout.
  LauncherSnapshot ticked = snapshot;
  ticked.retry_seconds = drawn_snapshot.retry_seconds;
  if (ticked != drawn_snapshot) return DrawnChange::layout;
  // Only the play tab shows the countdown.
  return active_tab == 0 ? DrawnChange::countdown : DrawnChange::none;
}

bool LauncherAppUI::content_changed() {
  {
    // The lock covers only the look at the list and is released before the backend's getters are
    // called, because a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(backend->mutex);
    if (!backend->pending_banners.empty()) return true;
  }
  return change_since_drawn(backend->get_snapshot(), backend->get_settings()) != DrawnChange::none;
}

void LauncherAppUI::handle_shortcuts() {
  // Collected in every frame, before the dialog test, so a pick made while the dialog is open is
  // not acted on.
  const std::optional<int> tab = shortcut_keys.take_tab();
  if (auth_open) return;
  if (tab) active_tab = *tab;
  // Key repeat is off, so holding F5 down asks for one refresh only.
  if (ImGui::IsKeyPressed(ImGuiKey_F5, false)) backend->request_refresh(false);
}

void LauncherAppUI::begin_tab_body(const char* id, ImVec2 pos, ImVec2 size, const char* heading, float gap) {
  ImGui::SetCursorPos(ImVec2(pos.x + 28, pos.y + 24));
  // The margins are 28 at each side and 24 above and below, so an area of 972 x 702 leaves a body
  // of 916 x 654. Flattened navigation lets the keyboard move between this child and the rest of
  // the window.
  ImGui::BeginChild(id, ImVec2(size.x - 56, size.y - 48), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  {
    FontScope font_scope(fonts.heading);
    ImGui::TextColored(ImVec4(0.96f, 0.80f, 0.36f, 1.0f), "%s", heading);
  }
  ImGui::Dummy(ImVec2(0, gap));
}

void LauncherAppUI::draw_sidebar(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos,
                                 ImVec2 size) {
  // This is the parent window's list: the fill and the dividing line go in before the child begins
  // and so lie beneath its contents.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), chrome_colour(IM_COL32(10, 14, 23, 245)));
  dl->AddLine(ImVec2(pos.x + size.x, pos.y), ImVec2(pos.x + size.x, pos.y + size.y), IM_COL32(212, 168, 75, 55));

  ImGui::SetCursorPos(ImVec2(pos.x + 18, pos.y + 18));
  ImGui::BeginChild("##Sidebar", ImVec2(size.x - 36, size.y - 34), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  if (logo_texture.srv) {
    // With a sidebar 248 wide the child is 212 wide, so the 64-pixel logo starts at 74.
    ImGui::SetCursorPosX((ImGui::GetContentRegionAvail().x - 64) * 0.5f);
    ImGui::Image(reinterpret_cast<ImTextureID>(logo_texture.srv), ImVec2(64, 64), ImVec2(0, 0), ImVec2(1, 1));
  }
  {
    FontScope font_scope(fonts.bold);
    const float brand_w = ImGui::CalcTextSize("VARNHOLT").x;
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetContentRegionAvail().x - brand_w) * 0.5f));
    ImGui::TextColored(ImVec4(0.95f, 0.78f, 0.32f, 1.0f), "%s", "VARNHOLT");
  }
  ImGui::Dummy(ImVec2(0, 10));

  for (int i = 0; i < 4; ++i) {
    const bool active = active_tab == i;
    ButtonColors colours(active ? palette::tab_current : palette::tab_other);
    ImFont* font = active ? fonts.bold : nullptr;
    FontScope font_scope(font);
    // `active` was read before the button, so after a click the marked button changes in the next
    // frame.
    if (ImGui::Button(kTabLabels[i], ImVec2(-1, 40))) active_tab = i;
  }
  ImGui::Dummy(ImVec2(0, 14));

  // The two cards use a smaller vertical padding so their last line (the
  // ping, the sign-out button) is not cut by the card's edge.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 8));
  ImGui::BeginChild("##SrvCard", ImVec2(-1, 88), ImGuiChildFlags_Border,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened);
  ImGui::PopStyleVar();
  const StatusTone server_tone = server_card_tone(snapshot);
  const ImU32 server_colour = server_card_colour(server_tone);
  // The position is kept for the dot, which goes into the card's own draw list; a child window has
  // a separate one from its parent.
  const ImVec2 dot = ImGui::GetCursorScreenPos();
  if (server_tone == StatusTone::warning) {
    // Values that are not live: a ring instead of the filled dot.
    ImGui::GetWindowDrawList()->AddCircle(ImVec2(dot.x + 5, dot.y + 8.5f), 4.0f, server_colour, 0, 2.0f);
  } else {
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(dot.x + 5, dot.y + 8.5f), 4.5f, server_colour);
  }
  // Shapes in a draw list take up no layout space, so the title is moved right by hand to clear
  // the dot.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 14);
  const ImVec4 title = server_tone == StatusTone::ready     ? ImVec4(0.20f, 0.88f, 0.56f, 1.0f)
                       : server_tone == StatusTone::warning ? ImGui::ColorConvertU32ToFloat4(server_colour)
                                                            : ImVec4(0.96f, 0.42f, 0.42f, 1.0f);
  ImGui::TextColored(title, "%s", snapshot.server_online ? "SERVERIS VEIKIA" : "SERVERIS OFFLINE");
  ImGui::Text("Prisijungę: %d", snapshot.online_count);
  ImGui::TextDisabled("Ping: %d ms", snapshot.ping_ms);
  {
    // Signal bars beside the figure: four for a quick answer, fewer for a
    // slow one, none lit before the first answer.
    ImGui::SameLine(0, 10);
    const int lit = signal_bars(snapshot.ping_ms);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImDrawList* bars = ImGui::GetWindowDrawList();
    for (int i = 0; i < 4; ++i) {
      // The bars share a base 2 pixels above the line's bottom and grow from 0.35 to 0.89 of its
      // height: 5.6 to about 14.2 pixels for a 16-pixel line.
      const float bar_h = h * (0.35f + 0.18f * i);
      const ImVec2 a(p.x + i * 6.0f, p.y + h - 2 - bar_h), b(p.x + i * 6.0f + 4.0f, p.y + h - 2);
      bars->AddRectFilled(a, b, i < lit ? IM_COL32(52, 224, 143, 255) : IM_COL32(90, 100, 120, 140), 1.0f);
    }
    // Reserves the room of four bars at a step of 6 pixels, which the layout does not know about
    // otherwise.
    ImGui::Dummy(ImVec2(24, h));
  }
  ImGui::EndChild();

  // The account card's top sits 118 px above the bottom; the spacer's own
  // item spacing is taken off so that the card fits without a scrollbar.
  const float remaining = ImGui::GetContentRegionAvail().y;
  // With 300 pixels left and a spacing of 8, the spacer is 174 high and leaves 118 for the
  // 114-pixel card. At 120 or less there is no spacer, which keeps its height from going negative.
  if (remaining > 120) ImGui::Dummy(ImVec2(0, remaining - 118 - ImGui::GetStyle().ItemSpacing.y));

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 8));
  ImGui::BeginChild("##AccountCard", ImVec2(-1, 114), ImGuiChildFlags_Border,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened);
  ImGui::PopStyleVar();
  // An empty token means signed out. `settings` is this frame's copy, so after a sign-out the card
  // changes its form only when the next frame reads the settings again.
  if (!settings.auth_token.empty()) {
    ImGui::TextColored(ImVec4(0.42f, 0.86f, 0.96f, 1.0f), "%s", "Varnholt Paskyra");
    {
      FontScope font_scope(fonts.bold);
      // Falls back to the username while rsn is empty. The name is drawn unformatted, so a percent
      // sign in it is plain text.
      ImGui::TextUnformatted(settings.rsn.empty() ? settings.username.c_str() : settings.rsn.c_str());
    }
    ImGui::Dummy(ImVec2(0, 4));
    if (ImGui::Button("Atsijungti", ImVec2(-1, 28))) {
      backend->logout_account();
      forget_password();
    }
  } else {
    ImGui::TextColored(ImVec4(0.65f, 0.72f, 0.84f, 1.0f), "%s", "Varnholt Paskyra");
    ImGui::TextDisabled("%s", "Sinchronizuok veikėją serveryje:");
    ButtonColors colours(palette::sidebar_gold);
    if (ImGui::Button("Prisijungti / Registruotis", ImVec2(-1, 34))) {
      // Clears the message of an earlier attempt before the dialog shows. draw_auth_modal runs
      // later in the same render call and sees auth_open at once.
      auth_error.clear();
      auth_open = true;
      ImGui::OpenPopup("##VarnholtAuthPopup");
    }
  }
  ImGui::EndChild();
  ImGui::EndChild();
}

}  // namespace varnholt
