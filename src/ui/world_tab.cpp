/*
 * Draws the world tab from one snapshot: a boss card across the top, then the online players and
 * the news feed side by side below it. The two free functions turn snapshot values into something
 * drawable, a cape string into a packed colour and a time stamp into a staleness note. Drawing
 * follows ImGui's immediate mode, so the order of the calls is the layout, and every child opened
 * has to be closed in turn.
 */
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "ui/launcher_ui.h"

namespace varnholt {

// Accepts six hex digits with or without a leading '#', and returns 0 for anything else. A valid
// colour has alpha 255, so even black differs from that 0. "#FF8000" gives red 255, green 128 and
// blue 0.
uint32_t cape_colour(const std::string& cape) {
  const size_t start = !cape.empty() && cape[0] == '#' ? 1 : 0;
  if (cape.size() - start != 6) return 0;
  uint32_t rgb = 0;
  for (size_t i = start; i < cape.size(); ++i) {
    const char c = cape[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return 0;
    rgb = rgb << 4 | static_cast<uint32_t>(v);
  }
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
}

std::string world_staleness_text(int64_t fed_unix) {
  if (fed_unix <= 0) return "Duomenys neatnaujinti · serveris dar nepasiektas";
  const std::time_t t = static_cast<std::time_t>(fed_unix);
  // The question mark remains when the time cannot be converted to local time.
  char clock[16] = "?";
  if (const std::tm* local = std::localtime(&t)) std::strftime(clock, sizeof(clock), "%H:%M", local);
  return std::string("Duomenys neatnaujinti · paskutiniai ") + clock;
}

void LauncherAppUI::draw_world_tab(const LauncherSnapshot& s, const LauncherSettings&, ImVec2 pos, ImVec2 size) {
  begin_tab_body("##WorldBody", pos, size, "VARNHOLT MULTIPLAYER PASAULIS", 8);

  ImGui::BeginChild("##WorldBossCard", ImVec2(-1, 168), ImGuiChildFlags_Border);
  if (!s.world_live) {
    // In the card's top right corner, level with the first line.
    const std::string note = world_staleness_text(s.world_fed_unix);
    // The note goes straight to the draw list, which leaves the layout cursor where it was, so the
    // boss line still starts at the card's top left.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x;
    ImGui::GetWindowDrawList()->AddText(ImVec2(right - ImGui::CalcTextSize(note.c_str()).x, at.y),
                                        IM_COL32(250, 194, 77, 255), note.c_str());
  }
  ImGui::TextColored(ImVec4(0.98f, 0.45f, 0.45f, 1.0f), "%s · %s", s.boss_tier.c_str(),
                     s.boss_alive ? "GYVAS" : "ATSIMENA");
  {
    FontScope font_scope(fonts.bold);
    ImGui::TextUnformatted(s.boss_name.c_str());
  }
  // A maximum of zero gives an empty bar instead of a division by zero. The casts come before the
  // division to keep the fraction: 250 of 1000 is 0.25.
  const float fraction = s.boss_max_hp > 0 ? static_cast<float>(s.boss_hp) / static_cast<float>(s.boss_max_hp) : 0.0f;
  char hp[64];
  std::snprintf(hp, sizeof(hp), "%lld / %lld HP (%d%%)", static_cast<long long>(s.boss_hp),
                static_cast<long long>(s.boss_max_hp), s.boss_hp_pct);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, palette::boss_bar);
  // The empty overlay suppresses ImGui's own percentage; a null one would bring it back beneath
  // the figures drawn below.
  ImGui::ProgressBar(fraction, ImVec2(-1, 24), "");
  ImGui::PopStyleColor();
  // This is the rectangle of the last item submitted, so nothing may be added between the bar and
  // this line, or the figures would be centred on something else.
  const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
  const ImVec2 ts = ImGui::CalcTextSize(hp);
  ImGui::GetWindowDrawList()->AddText(ImVec2((bmin.x + bmax.x - ts.x) * 0.5f, (bmin.y + bmax.y - ts.y) * 0.5f),
                                      IM_COL32(255, 255, 255, 245), hp);
  if (!s.top_damagers.empty()) {
    ImGui::TextDisabled("%s", "Top žalos lyderiai:");
    for (const auto& [name, damage] : s.top_damagers) {
      ImGui::SameLine();
      ImGui::TextColored(ImVec4(0.98f, 0.84f, 0.38f, 1.0f), "[%s: %lld]", name.c_str(),
                         static_cast<long long>(damage));
    }
  } else {
    ImGui::TextDisabled("%s", "Prisijunkite prie žaidimo ir užpulkite Pasaulio Bosą kartu su kitais žaidėjais!");
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 10));

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Half of what remains after the 16 px gap: 1016 px wide gives 500 here, and the feed takes the
  // other 500.
  ImGui::BeginChild("##OnlinePlayers", ImVec2((avail.x - 16) * 0.5f, -1), ImGuiChildFlags_Border);
  ImGui::TextColored(ImVec4(0.32f, 0.88f, 0.62f, 1.0f), "Prisijungę žaidėjai (%d)", s.online_count);
  ImGui::Separator();
  if (s.online_players.empty()) {
    ImGui::TextDisabled("%s", "Šiuo metu dar niekas neprisijungęs iš darbalaukio kliento.");
  } else {
    // Only the visible rows are laid out, so a long list costs little per frame.
    ImGuiListClipper clipper;
    // The clipper works out positions from a single row height, so every row must stay one line
    // tall.
    clipper.Begin(static_cast<int>(s.online_players.size()));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const auto& p = s.online_players[static_cast<size_t>(i)];
        // The player's cape colour as a small swatch before the name.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float h = ImGui::GetTextLineHeight();
        if (const ImU32 cape = cape_colour(p.cape)) {
          ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + 3), ImVec2(at.x + 10, at.y + h - 3), cape, 2.0f);
        }
        // The indent applies with or without a swatch, which keeps the names aligned.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 16);
        ImGui::Text("%s  ·  CB %d  ·  Total %d  ·  [%s]", p.rsn.c_str(), p.combat_level, p.total_level,
                    p.zone.c_str());
      }
    }
  }
  ImGui::EndChild();

  ImGui::SameLine(0, 16);
  ImGui::BeginChild("##ServerFeed", ImVec2(-1, -1), ImGuiChildFlags_Border);
  ImGui::TextColored(ImVec4(0.96f, 0.80f, 0.36f, 1.0f), "%s", "Pasaulio Naujienos ir Trofėjai");
  ImGui::Separator();
  for (const auto& line : s.announcements) {
    ImGui::Bullet();
    // The line is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    ImGui::TextWrapped("%s", line.c_str());
  }
  ImGui::EndChild();
  // Closes the body that begin_tab_body opened.
  ImGui::EndChild();
}

}  // namespace varnholt
