/*
 * Passes pointer positions and buttons to ImGui's event queue, the position ahead of its button.
 */
#include "ui/pointer_input.h"

namespace varnholt {

void add_pointer_position(ImGuiIO& io, float x, float y) { io.AddMousePosEvent(x, y); }

void add_pointer_button(ImGuiIO& io, float x, float y, ImGuiMouseButton button, bool down) {
  add_pointer_position(io, x, y);
  io.AddMouseButtonEvent(button, down);
}

}  // namespace varnholt
