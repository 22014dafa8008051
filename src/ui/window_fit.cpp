/*
 * Chooses the window's size and position within a work area, then converts between layout and
 * physical pixels: draw data is multiplied by the scale on its way out, queued mouse positions are
 * divided by it on their way in.
 */
#include "ui/window_fit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace varnholt {

WindowFit fit_window(const ScreenRect& work, float display_scale) {
  WindowFit fit;
  float scale = display_scale > 0.0f ? display_scale : 1.0f;
  if (work.width > 0 && work.height > 0) {
    scale = std::min({scale, static_cast<float>(work.width) / kLayoutWidth,
                      static_cast<float>(work.height) / kLayoutHeight});
  }
  fit.scale = scale;
  // The small addition keeps float rounding from costing a pixel. A 1366 x 728 area at display
  // scale 1 gives 728 / 740, about 0.984, and a 1200 x 728 window.
  fit.window.width = std::max(1, static_cast<int>(std::floor(kLayoutWidth * scale + 0.001f)));
  fit.window.height = std::max(1, static_cast<int>(std::floor(kLayoutHeight * scale + 0.001f)));
  // Centred in the work area; never left of or above it.
  fit.window.x = work.x + std::max(0, (work.width - fit.window.width) / 2);
  fit.window.y = work.y + std::max(0, (work.height - fit.window.height) / 2);
  return fit;
}

float scale_from_dpi(float dpi) {
  if (!(dpi > 0.0f)) return 1.0f;
  // 110 DPI is 4.58 quarters, rounded to 5, so 1.25; 72 DPI is raised to 1.
  return std::max(1.0f, std::round(dpi / 96.0f * 4.0f) / 4.0f);
}

void scale_draw_data(ImDrawData* data, float scale) {
  if (!data || scale == 1.0f) return;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      v.pos.x *= scale;
      v.pos.y *= scale;
    }
  }
  data->ScaleClipRects(ImVec2(scale, scale));
  data->DisplayPos = ImVec2(data->DisplayPos.x * scale, data->DisplayPos.y * scale);
  data->DisplaySize = ImVec2(data->DisplaySize.x * scale, data->DisplaySize.y * scale);
}

void scale_queued_pointer_positions(float scale, unsigned& last_event_id) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || !(scale > 0.0f)) return;
  for (ImGuiInputEvent& e : g->InputEventsQueue) {
    if (e.EventId <= last_event_id) continue;
    last_event_id = e.EventId;
    // -FLT_MAX is ImGui's mark for no mouse position and must stay exact.
    if (scale == 1.0f || e.Type != ImGuiInputEventType_MousePos || e.MousePos.PosX == -FLT_MAX) continue;
    e.MousePos.PosX /= scale;
    e.MousePos.PosY /= scale;
  }
}

}  // namespace varnholt
