/*
 * Draws the settings form and saves what was changed in it. The widgets write to edit_settings and
 * server_url_buf, which persist between frames, and nothing reaches the backend until the save
 * button is clicked. Saving copies the edited fields onto the backend's current settings, hands
 * them back and asks for a refresh. Until then, a field-by-field comparison with the stored
 * settings decides whether the unsaved-changes line shows.
 */
#include <cstring>
#include <string>

#include "platform/shell.h"
#include "ui/launcher_ui.h"

namespace varnholt {

namespace {

// Labels and values are parallel arrays: an index picked by label is used directly on the values,
// so both must keep the same order and length.
const char* const kPresetLabels[4] = {"Ultra (Maksimali 3D kokybė, 2x DPR, pilni šešėliai)",
                                      "High (Rekomenduojama · sklandus 3D ir šešėliai)",
                                      "Balanced (60-144 FPS balansas nešiojamiems PC)",
                                      "Performance (Maksimalus FPS, minimali apkrova)"};
const char* const kPresetValues[4] = {"ultra", "high", "balanced", "performance"};
const char* const kDisplayLabels[4] = {"1440 x 900 (Langas)", "1600 x 900 (Platus langas)",
                                       "1280 x 720 (Kompaktiškas)", "Visas ekranas (Borderless)"};
const char* const kFpsLabels[4] = {"Neribotas (Hardware VSync / Max FPS)", "144 FPS", "120 FPS", "60 FPS"};
const int32_t kFpsValues[4] = {0, 144, 120, 60};
const char* const kLimitLabels[7] = {"Neribota", "1 MiB/s", "2 MiB/s", "5 MiB/s", "10 MiB/s", "20 MiB/s", "50 MiB/s"};
// 0 stands for no limit; the others are the label times 1024, so "5 MiB/s" is 5120.
const int32_t kLimitValues[7] = {0, 1024, 2048, 5120, 10240, 20480, 51200};  // KiB per second

// A combo over fixed labels; returns the index picked this frame, or -1.
// `preview` stands in for the shown label when given.
int combo_pick(const char* label, int shown, const char* const* items, int count, const char* preview = nullptr) {
  int picked = -1;
  // An index outside the list gives an empty preview instead of reading past the array.
  if (!preview) preview = shown >= 0 && shown < count ? items[shown] : "";
  if (ImGui::BeginCombo(label, preview)) {
    for (int i = 0; i < count; ++i) {
      if (ImGui::Selectable(items[i], i == shown)) picked = i;
      if (i == shown) ImGui::SetItemDefaultFocus();
    }
    // ImGui wants EndCombo only when BeginCombo returned true, hence its place inside the branch.
    ImGui::EndCombo();
  }
  return picked;
}

}  // namespace

// A field added to the form must be added here and to the save block too, or its edits go
// unnoticed or unsaved. The address is compared from the text buffer, which is what saving takes.
bool settings_unsaved(const LauncherSettings& edit, const char* server_url_buf, const LauncherSettings& stored) {
  return edit.graphics_preset != stored.graphics_preset || edit.display_mode != stored.display_mode ||
         edit.fps_cap != stored.fps_cap || edit.show_fps_hud != stored.show_fps_hud ||
         edit.download_limit_kib != stored.download_limit_kib || edit.lan_sharing != stored.lan_sharing ||
         edit.lan_upload_limit_kib != stored.lan_upload_limit_kib ||
         std::string(server_url_buf) != stored.server_url;
}

void LauncherAppUI::draw_settings_tab(const LauncherSnapshot&, ImVec2 pos, ImVec2 size) {
  begin_tab_body("##SettingsBody", pos, size, "GRAFIKOS IR KLIENTO NUSTATYMAI", 10);
  ImGui::BeginChild("##SettingsCard", ImVec2(-1, -1), ImGuiChildFlags_Border, ImGuiWindowFlags_NavFlattened);

  // A stored preset that matches none of the values shows as entry 1, but edit_settings keeps its
  // text until another entry is picked.
  int preset = 1;
  for (int i = 0; i < 4; ++i) {
    if (edit_settings.graphics_preset == kPresetValues[i]) preset = i;
  }
  if (int p = combo_pick("Grafikos Kokybė", preset, kPresetLabels, 4); p >= 0) {
    edit_settings.graphics_preset = kPresetValues[p];
  }
  // The display mode is stored as the list index itself, so reordering the labels would change the
  // meaning of saved settings.
  if (int p = combo_pick("Ekrano Režimas", edit_settings.display_mode, kDisplayLabels, 4); p >= 0) {
    edit_settings.display_mode = p;
  }
  // An unlisted cap such as 90 shows as entry 0, yet stays 90 in edit_settings, and is saved as
  // 90, unless something is picked.
  int fps = 0;
  for (int i = 0; i < 4; ++i) {
    if (edit_settings.fps_cap == kFpsValues[i]) fps = i;
  }
  if (int p = combo_pick("FPS Limitas", fps, kFpsLabels, 4); p >= 0) edit_settings.fps_cap = kFpsValues[p];
  // A limit from a hand-edited file that is not in the list shows as it is,
  // and stays until another entry is picked.
  int limit = -1;
  // Negative limits count as unlimited: -1 selects entry 0, whereas 3000 matches nothing, leaves
  // the index at -1 and is previewed as "3000 KiB/s".
  for (int i = 0; i < 7; ++i) {
    if (edit_settings.download_limit_kib == kLimitValues[i] || (i == 0 && edit_settings.download_limit_kib < 0)) {
      limit = i;
    }
  }
  // Held in a named string because combo_pick receives only a pointer to its characters.
  const std::string custom = std::to_string(edit_settings.download_limit_kib) + " KiB/s";
  if (int p = combo_pick("Atsisiuntimo Limitas", limit, kLimitLabels, 7, limit < 0 ? custom.c_str() : nullptr);
      p >= 0) {
    edit_settings.download_limit_kib = kLimitValues[p];
  }
  ImGui::Checkbox("Rodyti FPS / Ping / Online skaitiklį viršuje", &edit_settings.show_fps_hud);
  ImGui::Checkbox("Dalintis atnaujinimais vietiniame tinkle", &edit_settings.lan_sharing);
  {
    // Same matching as for the download limit, with the unlisted value again used as the preview.
    int upload = -1;
    for (int i = 0; i < 7; ++i) {
      if (edit_settings.lan_upload_limit_kib == kLimitValues[i] ||
          (i == 0 && edit_settings.lan_upload_limit_kib < 0)) {
        upload = i;
      }
    }
    const std::string shown = std::to_string(edit_settings.lan_upload_limit_kib) + " KiB/s";
    if (int p = combo_pick("Dalijimosi Limitas", upload, kLimitLabels, 7, upload < 0 ? shown.c_str() : nullptr);
        p >= 0) {
      edit_settings.lan_upload_limit_kib = kLimitValues[p];
    }
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 8));
  if (ImGui::InputText("Serverio Adresas", server_url_buf, sizeof(server_url_buf))) {
    edit_settings.server_url = server_url_buf;
  }
  ImGui::Dummy(ImVec2(0, 14));

  // Declared outside the block so that the click outlives the gold colours, which apply to this
  // button alone.
  bool save = false;
  {
    ButtonColors colours(palette::gold);
    save = ImGui::Button("Išsaugoti nustatymus", ImVec2(210, 38));
  }
  // Compared before the save below, so on the click frame it can still be true; the hint further
  // down therefore also tests save.
  const bool unsaved = settings_unsaved(edit_settings, server_url_buf, backend->get_settings());
  if (save) {
    edit_settings.server_url = server_url_buf;
    // Starting from the stored settings keeps the values of fields this form doesn't edit.
    LauncherSettings next = backend->get_settings();
    next.server_url = edit_settings.server_url;
    next.graphics_preset = edit_settings.graphics_preset;
    next.display_mode = edit_settings.display_mode;
    next.fps_cap = edit_settings.fps_cap;
    next.show_fps_hud = edit_settings.show_fps_hud;
    next.download_limit_kib = edit_settings.download_limit_kib;
    next.lan_sharing = edit_settings.lan_sharing;
    next.lan_upload_limit_kib = edit_settings.lan_upload_limit_kib;
    // The new settings go in before the refresh is requested, so the request follows a changed
    // server address or limit.
    backend->update_settings(next);
    backend->request_refresh(false);
    notice_text = "Nustatymai išsaugoti!";
    notice_ok = true;
    notice_timer = 3.0f;
  }
  ImGui::SameLine(0, 12);
  if (ImGui::Button("Tikrinti failų SHA-256", ImVec2(190, 38))) {
    // Passes true, like the repair button on the play tab, where the ordinary update check passes
    // false.
    backend->request_refresh(true);
    active_tab = 0;
  }
  ImGui::SameLine(0, 12);
  if (ImGui::Button("Atidaryti žaidimo aplanką", ImVec2(210, 38))) open_folder(backend->base_dir);
  if (unsaved && !save) ImGui::TextColored(ImVec4(0.98f, 0.80f, 0.36f, 1.0f), "%s", "• Yra neišsaugotų pakeitimų");
  // A launcher that trusts no release key takes any manifest it is served:
  // whoever plays or tests it sees so.
  if (!backend->trust.required) {
    ImGui::Dummy(ImVec2(0, 10));
    ImGui::TextColored(ImVec4(0.96f, 0.62f, 0.30f, 1.0f), "%s",
                       "Leidimas be patikimų raktų: atnaujinimų parašai netikrinami.");
  }
  ImGui::EndChild();
  ImGui::EndChild();
}

}  // namespace varnholt
