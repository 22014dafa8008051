#pragma once
// Pointer buttons handed to the GUI library by both window builds. A press
// carries its own position, which goes to the library first: a tap on a touch
// screen, a click from a remote desktop or a pointer that jumped onto a button
// comes without any motion before it, and would otherwise land wherever the
// pointer was last seen (or nowhere, when it had left the window).
#include <imgui.h>

namespace varnholt {

// `x`, `y`: the event's position in the GUI's coordinates.
void add_pointer_button(ImGuiIO& io, float x, float y, ImGuiMouseButton button, bool down);

// Only the position (for a platform layer that reports the button itself).
void add_pointer_position(ImGuiIO& io, float x, float y);

}  // namespace varnholt
