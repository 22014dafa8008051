#include <cstdio>

#include "core/update/retry_schedule.h"
#include "ui/launcher_ui.h"

namespace varnholt {

std::string progress_overlay_text(double progress) {
  char overlay[32];
  std::snprintf(overlay, sizeof(overlay), "%d%%", static_cast<int>(progress * 100.0 + 0.5));
  return overlay;
}

bool update_busy(const LauncherSnapshot& snapshot) {
  const int32_t state = snapshot.update_state;
  return state == UpdateState::checking || state == UpdateState::updating_launcher ||
         state == UpdateState::downloading;
}

std::string play_status_detail(const LauncherSnapshot& snapshot, const LauncherSettings& settings) {
  char line[256];
  if (snapshot.update_state == UpdateState::downloading && snapshot.bytes_total != 0) {
    std::snprintf(line, sizeof(line), "  (%.1f / %.1f MB · %.1f MB/s · %d/%d failų)", snapshot.bytes_done / 1048576.0,
                  snapshot.bytes_total / 1048576.0, snapshot.speed_mb_s, snapshot.files_done, snapshot.files_total);
    return line;
  }
  std::string fps = settings.fps_cap == 0 ? std::string("Neribotas") : std::to_string(settings.fps_cap);
  return "  |  Grafika: " + settings.graphics_preset + "  |  FPS: " + fps;
}

void LauncherAppUI::draw_play_tab(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos,
                                  ImVec2 size, float delta_seconds, float time_seconds) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  if (hero_texture.srv) {
    dl->AddImage(reinterpret_cast<ImTextureID>(hero_texture.srv), pos, end, ImVec2(0, 0), ImVec2(1, 1),
                 IM_COL32_WHITE);
  } else {
    dl->AddRectFilled(pos, end, IM_COL32(12, 16, 28, 255));
  }
  dl->AddRectFilledMultiColor(pos, end, IM_COL32(6, 9, 16, 240), IM_COL32(6, 9, 16, 60), IM_COL32(6, 9, 16, 130),
                              IM_COL32(6, 9, 16, 248));
  particles.update_and_draw(dl, pos, size, delta_seconds, time_seconds);

  ImGui::SetCursorPos(ImVec2(pos.x + 36, pos.y + 34));
  ImGui::BeginChild("##PlayBody", ImVec2(size.x - 72, size.y - 68), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  {
    FontScope font_scope(fonts.heading);
    ImGui::TextColored(ImVec4(0.99f, 0.87f, 0.42f, 1.0f), "%s", "VARNHOLT: ORVENDAS");
  }
  ImGui::TextColored(ImVec4(0.84f, 0.88f, 0.94f, 0.95f), "%s", kTagline);
  ImGui::Dummy(ImVec2(0, 18));

  if (!snapshot.patch_notes.empty()) {
    const PatchNoteItem& note = snapshot.patch_notes.front();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.04f, 0.06f, 0.11f, 0.78f));
    ImGui::BeginChild("##PlayPatchCard", ImVec2(500, 260), ImGuiChildFlags_Border,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened);
    ImGui::TextColored(ImVec4(0.22f, 0.74f, 0.97f, 1.0f), "[%s] %s", note.tag.c_str(), note.version.c_str());
    {
      FontScope font_scope(fonts.bold);
      ImGui::TextWrapped("%s", note.title.c_str());
    }
    ImGui::Dummy(ImVec2(0, 3));
    const size_t shown = note.highlights.size() < 3 ? note.highlights.size() : 3;
    for (size_t i = 0; i < shown; ++i) {
      ImGui::Bullet();
      ImGui::TextWrapped("%s", note.highlights[i].c_str());
    }
    ImGui::Dummy(ImVec2(0, 4));
    if (ImGui::SmallButton("Skaityti visus atnaujinimus ->")) active_tab = 1;
    ImGui::EndChild();
    ImGui::PopStyleColor();
  }

  const float avail_h = ImGui::GetContentRegionAvail().y;
  // The spacer's own item spacing is taken off so the footer ends inside the
  // body instead of adding a scrollbar.
  if (avail_h > 142) ImGui::Dummy(ImVec2(0, avail_h - 140 - ImGui::GetStyle().ItemSpacing.y));

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.04f, 0.055f, 0.10f, 0.90f));
  // A slightly smaller vertical padding lets the status line, the bar and the
  // two buttons fit the 134 px footer whole.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 8));
  ImGui::BeginChild("##PlayFooter", ImVec2(-1, 134), ImGuiChildFlags_Border,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened);
  ImGui::PopStyleVar();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("##ProgressCol", ImVec2(avail.x - 246 - 20, -1), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  ImGui::TextUnformatted(snapshot.status_text.c_str());
  ImGui::SameLine();
  // Why the last check went wrong and when the next one comes, in place of
  // the graphics line while there is such a reason.
  const std::string fault = fault_line(snapshot);
  if (!fault.empty()) {
    ImGui::TextColored(ImVec4(0.98f, 0.72f, 0.38f, 1.0f), "%s", fault.c_str());
  } else {
    ImGui::TextDisabled("%s", play_status_detail(snapshot, settings).c_str());
  }
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::ProgressBar(static_cast<float>(snapshot.progress), ImVec2(-1, 22),
                     progress_overlay_text(snapshot.progress).c_str());
  ImGui::Dummy(ImVec2(0, 4));
  if (ImGui::Button("Patikrinti atnaujinimus", ImVec2(195, 28))) backend->request_refresh(false);
  ImGui::SameLine();
  if (ImGui::Button("Atidaryti Nustatymus", ImVec2(175, 28))) active_tab = 3;
  if (!notice_text.empty() && notice_timer > 0.0f) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(0.98f, 0.45f, 0.45f, 1.0f), "%s", notice_text.c_str());
  }
  ImGui::EndChild();
  ImGui::SameLine(0, 18);
  ImGui::BeginChild("##CtaCol", ImVec2(246, -1), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  const bool busy = update_busy(snapshot);
  const bool play = !busy && snapshot.update_state == UpdateState::ready && snapshot.game_ready;
  const char* label = busy ? "ATNAUJINAMA..." : play ? "ŽAISTI VARNHOLT" : "ATNAUJINTI / TAISYTI";
  if (play) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.84f, 0.65f, 0.22f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.98f, 0.78f, 0.30f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.05f, 0.06f, 0.09f, 1.0f));
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.18f, 0.46f, 0.65f, 0.95f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.24f, 0.58f, 0.78f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.95f, 0.97f, 1.0f, 1.0f));
  }
  // Enter acts as a click on the call-to-action, unless the account dialog
  // has the keys or another control took it this frame (a field being edited,
  // or the control under the keyboard focus frame, which Enter activates and
  // which is drawn before this button).
  const bool enter = (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false)) &&
                     !auth_open && !ImGui::IsAnyItemActive();
  bool clicked = false;
  {
    FontScope font_scope(fonts.bold);
    clicked = ImGui::Button(label, ImVec2(-1, 88)) || enter;
  }
  ImGui::PopStyleColor(3);
  if (clicked && !busy) {
    if (play) {
      std::string err;
      if (!backend->launch_game_client(&err)) {
        notice_text = err;
        notice_timer = 5.0f;
      }
    } else {
      backend->request_refresh(true);
    }
  }
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::EndChild();
}

}  // namespace varnholt
