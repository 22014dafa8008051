/*
 * Walks the GUI library's pending input events in order, carrying the modifier state from one call
 * to the next, and keeps the latest matching digit until take_tab hands it out once.
 */
#include "ui/shortcut_keys.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace varnholt {

void ShortcutKeys::scan_queue() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return;
  for (const ImGuiInputEvent& e : g->InputEventsQueue) {
    // Events are read here but not removed, so one that stays queued is skipped by its id.
    if (e.EventId <= last_event_id_) continue;
    last_event_id_ = e.EventId;
    if (e.Type != ImGuiInputEventType_Key) continue;
    const ImGuiKey key = e.Key.Key;
    if (key == ImGuiMod_Ctrl) ctrl_ = e.Key.Down;
    if (key == ImGuiMod_Alt) alt_ = e.Key.Down;
    if (key == ImGuiMod_Shift) shift_ = e.Key.Down;
    if (!e.Key.Down || !ctrl_ || alt_ || shift_) continue;
    if (key >= ImGuiKey_1 && key <= ImGuiKey_4) tab_ = key - ImGuiKey_1;
    if (key >= ImGuiKey_Keypad1 && key <= ImGuiKey_Keypad4) tab_ = key - ImGuiKey_Keypad1;
  }
}

std::optional<int> ShortcutKeys::take_tab() {
  std::optional<int> t = tab_;
  tab_.reset();
  return t;
}

}  // namespace varnholt
