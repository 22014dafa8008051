/*
 * Draws the patch notes tab, a list of notes beside the chosen note's detail, and looks after the
 * pictures shown with them. Queued banner bytes become textures stored by note index, and each
 * lookup then tries that slot, a texture by file name and the hero picture in turn. The selected
 * row lives in selected_patch, which is checked against the current notes before it is used.
 */
#include <algorithm>
#include <string>

#include "core/request_limits.h"
#include "ui/launcher_ui.h"

namespace varnholt {

void LauncherAppUI::pump_pending_banners() {
  std::vector<PendingBanner> queued = backend->take_pending_banners();
  for (const PendingBanner& b : queued) {
    // Indexes outside 0..kBannerNotesShown-1 are dropped, so a bad one can neither write out of
    // bounds nor grow the vector without limit.
    if (b.note_index < 0 || b.note_index >= kBannerNotesShown) continue;
    // Banners may come in any order: index 2 arriving first makes three slots, which is why the
    // lookup tests srv as well as the size.
    if (static_cast<size_t>(b.note_index) >= banner_textures.size()) banner_textures.resize(b.note_index + 1);
    load_texture_from_memory(gpu, b.png_bytes.data(), b.png_bytes.size(), banner_textures[b.note_index]);
  }
}

void* LauncherAppUI::resolve_patch_banner(int32_t index, const PatchNoteItem& item) const {
  if (index >= 0 && static_cast<size_t>(index) < banner_textures.size() && banner_textures[index].srv) {
    return banner_textures[index].srv;
  }
  // The result can still be null when the hero picture has no texture, so callers test it before
  // drawing.
  if (item.banner_file.empty()) return hero_texture.srv;
  auto it = named_textures.find(item.banner_file);
  if (it != named_textures.end() && it->second.srv) return it->second.srv;
  return hero_texture.srv;
}

void LauncherAppUI::draw_patches_tab(const LauncherSnapshot& snapshot, ImVec2 pos, ImVec2 size) {
  begin_tab_body("##PatchesBody", pos, size, "ATNAUJINIMŲ KRONIKOS (PATCH NOTES)", 8);
  const auto& notes = snapshot.patch_notes;
  if (notes.empty()) {
    // Loading until the request has answered; after a failure, a short
    // offline note instead of a loading text that never ends.
    ImGui::TextDisabled("%s", snapshot.patch_notes_failed
                                  ? "Atnaujinimų pastabų gauti nepavyko: serveris nepasiekiamas. Bandysime vėl."
                                  : "Kraunamos atnaujinimų pastabos iš serverio...");
    // Closes the child that begin_tab_body leaves open; this early return needs it just as the
    // normal end does.
    ImGui::EndChild();
    return;
  }
  // The list may have shrunk since the last frame: a selection of 5 among three notes falls back
  // to 0, which keeps the indexing below in range.
  if (selected_patch < 0 || static_cast<size_t>(selected_patch) >= notes.size()) selected_patch = 0;

  ImGui::BeginChild("##PatchList", ImVec2(270, -1), ImGuiChildFlags_Border, ImGuiWindowFlags_NavFlattened);
  std::string label;
  for (size_t i = 0; i < notes.size(); ++i) {
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0.83f, 0.66f, 0.29f, 0.26f));
    label.clear();
    label += notes[i].version;
    label += '\n';
    label += notes[i].date;
    label += " · ";
    label += notes[i].tag;
    // ImGui hides what follows "##" but counts it in the ID, so notes with the same version, date
    // and tag remain separate rows.
    label += "##p";
    label += std::to_string(i);
    if (ImGui::Selectable(label.c_str(), selected_patch == static_cast<int32_t>(i), 0, ImVec2(0, 48))) {
      selected_patch = static_cast<int32_t>(i);
    }
    // A small picture of the note's banner at the row's right end.
    if (void* thumb = resolve_patch_banner(static_cast<int32_t>(i), notes[i])) {
      // These calls describe the last submitted item, so they must come before any other widget
      // follows the Selectable.
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(thumb), ImVec2(b.x - 68, a.y + 5),
                                           ImVec2(b.x - 4, b.y - 5));
    }
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();

  ImGui::SameLine(0, 16);
  ImGui::BeginChild("##PatchDetail", ImVec2(-1, -1), ImGuiChildFlags_Border);
  const PatchNoteItem& note = notes[static_cast<size_t>(selected_patch)];
  if (void* tex = resolve_patch_banner(selected_patch, note)) {
    const float w = ImGui::GetContentRegionAvail().x;
    // 16:9 up to 275 px high: a width of 400 gives 225, while 600 would give 337.5 and is capped,
    // stretching the picture sideways.
    const float h = std::min(w * 0.5625f, 275.0f);
    ImGui::Image(reinterpret_cast<ImTextureID>(tex), ImVec2(w, h), ImVec2(0, 0), ImVec2(1, 1));
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::TextColored(ImVec4(0.22f, 0.78f, 0.96f, 1.0f), "[%s]  %s  ·  %s", note.tag.c_str(), note.version.c_str(),
                     note.date.c_str());
  {
    FontScope font_scope(fonts.bold);
    ImGui::TextWrapped("%s", note.title.c_str());
  }
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));
  for (const auto& line : note.highlights) {
    ImGui::Bullet();
    ImGui::TextWrapped("%s", line.c_str());
    ImGui::Dummy(ImVec2(0, 3));
  }
  ImGui::EndChild();
  ImGui::EndChild();
}

}  // namespace varnholt
