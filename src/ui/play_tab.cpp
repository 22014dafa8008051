#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/update/retry_schedule.h"
#include "ui/launcher_ui.h"
#include "ui/play_backdrop.h"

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

CallToAction call_to_action(const LauncherSnapshot& snapshot, bool launch_held) {
  if (update_busy(snapshot)) return CallToAction::busy;
  if (snapshot.update_state == UpdateState::ready && snapshot.game_ready) {
    return launch_held ? CallToAction::game_started : CallToAction::play;
  }
  return CallToAction::repair;
}

const char* call_to_action_label(CallToAction cta) {
  switch (cta) {
    case CallToAction::busy: return "ATNAUJINAMA...";
    case CallToAction::play: return "ŽAISTI VARNHOLT";
    case CallToAction::game_started: return "ŽAIDIMAS PALEISTAS";
    default: return "ATNAUJINTI / TAISYTI";
  }
}

std::string time_left_text(double seconds) {
  if (seconds < 60.0) return "liko mažiau nei minutė";
  const long minutes = std::lround(seconds / 60.0);
  return "liko apie " + std::to_string(minutes < 1 ? 1 : minutes) + " min.";
}

std::string TimeLeft::update(const LauncherSnapshot& s, double now) {
  if (s.update_state != UpdateState::downloading || s.bytes_total == 0 || !(s.eta_seconds > 0.0)) {
    if (s.update_state != UpdateState::downloading) since_ = -1.0;
    return {};
  }
  if (since_ < 0.0) {
    since_ = now;
    smoothed_ = s.eta_seconds;
  }
  // An average over about the last five seconds of frames.
  smoothed_ += (s.eta_seconds - smoothed_) * 0.05;
  if (now - since_ < kSettleSeconds) return {};
  return time_left_text(smoothed_);
}

StatusTone status_tone(const LauncherSnapshot& snapshot) {
  // Paused is neither work nor a failure, also in the moment the download
  // takes to stop.
  if (snapshot.update_paused) return StatusTone::paused;
  if (update_busy(snapshot)) return StatusTone::working;
  if (snapshot.update_state == UpdateState::failed) return StatusTone::failed;
  // A refused release leaves the installed one ready, with the refusal in
  // the status line (the update cycle's "atnaujinimas atmestas" texts).
  if (snapshot.status_text.find("tnaujinimas atmestas") != std::string::npos) return StatusTone::warning;
  if (snapshot.update_state == UpdateState::ready) return StatusTone::ready;
  return StatusTone::warning;
}

ImVec4 status_tone_colour(StatusTone tone) {
  switch (tone) {
    case StatusTone::ready: return ImVec4(0.36f, 0.88f, 0.56f, 1.0f);
    case StatusTone::working: return ImVec4(0.62f, 0.80f, 0.98f, 1.0f);
    case StatusTone::paused: return ImVec4(0.80f, 0.84f, 0.92f, 1.0f);
    case StatusTone::warning: return ImVec4(0.98f, 0.76f, 0.30f, 1.0f);
    default: return ImVec4(0.98f, 0.45f, 0.45f, 1.0f);
  }
}

const char* status_next_step(StatusTone tone, const LauncherSnapshot& snapshot) {
  if (tone == StatusTone::failed) return "Spauskite mygtuką dešinėje.";
  if (tone == StatusTone::warning) {
    return snapshot.game_ready ? "Žaiskite įdiegta versija." : "Bandykite vėliau.";
  }
  return nullptr;
}

PauseControl pause_control(const LauncherSnapshot& snapshot) {
  if (snapshot.update_paused) return PauseControl::resume;
  return snapshot.update_state == UpdateState::downloading ? PauseControl::pause : PauseControl::none;
}

std::string play_status_detail(const LauncherSnapshot& snapshot, const LauncherSettings& settings) {
  char line[256];
  if (snapshot.update_state == UpdateState::downloading && snapshot.bytes_total != 0) {
    // MiB, as the download limit in the settings is given.
    std::snprintf(line, sizeof(line), "  (%.1f / %.1f MiB · %.1f MiB/s · %d/%d %s)", snapshot.bytes_done / 1048576.0,
                  snapshot.bytes_total / 1048576.0, snapshot.speed_mb_s, snapshot.files_done, snapshot.files_total,
                  lithuanian_plural(snapshot.files_total, "failas", "failai", "failų"));
    return line;
  }
  std::string fps = settings.fps_cap == 0 ? std::string("Neribotas") : std::to_string(settings.fps_cap);
  return "  |  Grafika: " + settings.graphics_preset + "  |  FPS: " + fps;
}

void LauncherAppUI::draw_play_tab(const LauncherSnapshot& snapshot, const LauncherSettings& settings, ImVec2 pos,
                                  ImVec2 size, float delta_seconds, float time_seconds) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  if (backdrop_texture.srv) {
    // The picture and its shade, made once (see play_backdrop.h).
    dl->AddImage(reinterpret_cast<ImTextureID>(backdrop_texture.srv), pos, end, ImVec2(0, 0), ImVec2(1, 1),
                 IM_COL32_WHITE);
  } else {
    if (hero_texture.srv) {
      dl->AddImage(reinterpret_cast<ImTextureID>(hero_texture.srv), pos, end, ImVec2(0, 0), ImVec2(1, 1),
                   IM_COL32_WHITE);
    } else {
      dl->AddRectFilled(pos, end, IM_COL32(12, 16, 28, 255));
    }
    const uint8_t* c = kBackdropShade;
    const uint8_t* a = kBackdropShadeAlpha;
    dl->AddRectFilledMultiColor(pos, end, IM_COL32(c[0], c[1], c[2], a[0]), IM_COL32(c[0], c[1], c[2], a[1]),
                                IM_COL32(c[0], c[1], c[2], a[2]), IM_COL32(c[0], c[1], c[2], a[3]));
  }
  // Held still (no time passes for them) while nobody may watch.
  if (!particles_moving) delta_seconds = 0.0f;
  if (particles_moving) particles_time = time_seconds;
  particles.update_and_draw(dl, pos, size, delta_seconds, particles_time);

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
    // The note's banner fills what is left of the card.
    if (void* banner = resolve_patch_banner(0, note)) {
      const ImVec2 room = ImGui::GetContentRegionAvail();
      if (room.y > 40 && room.x > 40) {
        const float h = std::min(room.y - 2, room.x * 0.5625f);
        ImGui::Image(reinterpret_cast<ImTextureID>(banner), ImVec2(room.x, h), ImVec2(0, 0), ImVec2(1, 1));
      }
    }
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
  const StatusTone tone = status_tone(snapshot);
  {
    // The state's icon: a ring for ready and working, two bars for a
    // pause, a triangle with a bar for a warning or a failure, in the
    // state's colour.
    const ImVec4 colour = status_tone_colour(tone);
    const ImU32 c = ImGui::ColorConvertFloat4ToU32(colour);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImDrawList* icon = ImGui::GetWindowDrawList();
    if (tone == StatusTone::warning || tone == StatusTone::failed) {
      icon->AddTriangleFilled(ImVec2(p.x + 7, p.y + 2), ImVec2(p.x + 14, p.y + h - 2), ImVec2(p.x, p.y + h - 2), c);
      icon->AddLine(ImVec2(p.x + 7, p.y + 6), ImVec2(p.x + 7, p.y + h - 7), IM_COL32(10, 12, 18, 255), 2.0f);
    } else if (tone == StatusTone::paused) {
      icon->AddRectFilled(ImVec2(p.x + 2, p.y + 3), ImVec2(p.x + 6, p.y + h - 3), c);
      icon->AddRectFilled(ImVec2(p.x + 9, p.y + 3), ImVec2(p.x + 13, p.y + h - 3), c);
    } else {
      icon->AddCircle(ImVec2(p.x + 7, p.y + h * 0.5f), 5.0f, c, 0, 2.0f);
    }
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 20);
    ImGui::TextColored(colour, "%s", snapshot.status_text.c_str());
  }
  ImGui::SameLine();
  std::string detail = play_status_detail(snapshot, settings);
  if (const std::string left = time_left.update(snapshot, time_seconds); !left.empty()) detail += " · " + left;
  // Why the last check went wrong and when the next one comes, in place of
  // the graphics line while there is such a reason.
  const std::string fault = fault_line(snapshot);
  if (!fault.empty()) {
    ImGui::TextColored(ImVec4(0.98f, 0.72f, 0.38f, 1.0f), "%s", fault.c_str());
  } else {
    ImGui::TextDisabled("%s", detail.c_str());
  }
  ImGui::Dummy(ImVec2(0, 3));
  // A refusal or a failure keeps the bar where the work had brought it.
  if (tone == StatusTone::working || tone == StatusTone::ready) shown_progress = snapshot.progress;
  ImGui::ProgressBar(static_cast<float>(shown_progress), ImVec2(-1, 22), progress_overlay_text(shown_progress).c_str());
  ImGui::Dummy(ImVec2(0, 4));
  if (ImGui::Button("Patikrinti atnaujinimus", ImVec2(195, 28))) backend->request_refresh(false);
  ImGui::SameLine();
  if (ImGui::Button("Atidaryti Nustatymus", ImVec2(175, 28))) active_tab = 3;
  if (const PauseControl pc = pause_control(snapshot); pc != PauseControl::none) {
    ImGui::SameLine();
    if (ImGui::Button(pc == PauseControl::pause ? "Pristabdyti" : "Tęsti", ImVec2(110, 28))) {
      if (pc == PauseControl::pause) {
        backend->pause_update();
      } else {
        backend->resume_update();
      }
    }
  }
  const char* next_step = status_next_step(tone, snapshot);
  if (!notice_text.empty() && notice_timer > 0.0f) {
    ImGui::SameLine();
    ImGui::TextColored(notice_ok ? ImVec4(0.36f, 0.88f, 0.56f, 1.0f) : ImVec4(0.98f, 0.45f, 0.45f, 1.0f), "%s",
                       notice_text.c_str());
  } else if (next_step) {
    // What the player can do next, beside the buttons.
    ImGui::SameLine();
    ImGui::TextColored(status_tone_colour(tone), "%s", next_step);
  }
  ImGui::EndChild();
  ImGui::SameLine(0, 18);
  ImGui::BeginChild("##CtaCol", ImVec2(246, -1), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  const CallToAction cta = call_to_action(snapshot, launch_guard.holds(time_seconds, running_clients() > 0));
  const bool play = cta == CallToAction::play;
  const char* label = call_to_action_label(cta);
  // Not clickable while the game runs: one colour whatever the pointer does.
  const ButtonPalette& colours = play                               ? palette::gold
                                 : cta == CallToAction::game_started ? palette::game_started
                                                                     : palette::blue;
  // Enter acts as a click on the call-to-action, unless the account dialog
  // has the keys or another control took it this frame (a field being edited,
  // or the control under the keyboard focus frame, which Enter activates and
  // which is drawn before this button).
  const bool enter = (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false)) &&
                     !auth_open && !ImGui::IsAnyItemActive();
  bool clicked = false;
  {
    ButtonColors button_colours(colours);
    FontScope font_scope(fonts.bold);
    clicked = ImGui::Button(label, ImVec2(-1, 88)) || enter;
  }
  if (clicked) {
    if (play) {
      std::string err;
      if (backend->launch_game_client(&err)) {
        launch_guard.started(time_seconds);
      } else {
        notice_text = err;
        notice_ok = false;
        notice_timer = 5.0f;
      }
    } else if (cta == CallToAction::repair) {
      backend->request_refresh(true);
    }
  }
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::EndChild();
}

}  // namespace varnholt
