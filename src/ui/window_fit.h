#pragma once
// Where the launcher's window goes and how large its interface is drawn. The
// layout is always the 1220 x 740 one; on the screen it is drawn at `scale`
// physical pixels per layout pixel: the monitor's own scale (high-DPI
// screens), made smaller when the monitor's work area (the screen less its
// task bars) cannot hold the window at that scale.
struct ImDrawData;

namespace varnholt {

inline constexpr int kLayoutWidth = 1220, kLayoutHeight = 740;

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowFit {
  ScreenRect window;  // physical pixels, inside the work area
  float scale = 1.0f;
};

// `work`: the work area of the monitor the window opens on, in physical
// pixels; `display_scale`: that monitor's scale (1 at 96 DPI, 2 at 200 %).
WindowFit fit_window(const ScreenRect& work, float display_scale);

// The monitor scale from a DPI value (96 = 1), in steps of a quarter; a value
// that is not positive counts as 96.
float scale_from_dpi(float dpi);

// Turns a frame laid out at 1220 x 740 into one drawn at `scale`: every
// vertex and clip rectangle multiplied, the display size the window's.
void scale_draw_data(ImDrawData* data, float scale);

// Pointer positions queued for the next frame, reported by the platform in
// physical pixels, become layout pixels (divided by `scale`). Events the
// library keeps for a later frame stay queued: `last_event_id` remembers the
// newest one already converted, so none is divided twice.
void scale_queued_pointer_positions(float scale, unsigned& last_event_id);

}  // namespace varnholt
