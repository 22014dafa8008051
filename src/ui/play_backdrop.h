#pragma once
// The play tab's static backdrop: the background picture with the tab's
// four-corner shade already laid over it, made once when the picture is
// loaded, so that a frame draws one picture instead of the picture and the
// shade (a software renderer pays for every pixel of each layer).
#include <cstdint>

#include "gfx/texture_loader.h"

namespace varnholt {

// The shade's colour and its opacity at the four corners (top left, top
// right, bottom right, bottom left), as the play tab draws it.
inline constexpr uint8_t kBackdropShade[3] = {6, 9, 16};
inline constexpr uint8_t kBackdropShadeAlpha[4] = {240, 60, 130, 248};

// The shade's opacity (0..255) at (u, v) in [0, 1] of the area, as the GUI
// interpolates a four-corner rectangle: over two triangles split along the
// diagonal from the top left to the bottom right.
float backdrop_shade_alpha(float u, float v);

// Lays the picture over `under` (the window's own background, which lies
// beneath it) and the shade over that, for every pixel of `img` (stretched
// over the area as the play tab stretches the picture); the result is
// opaque.
void bake_play_backdrop(DecodedImage& img, const uint8_t under[3]);

}  // namespace varnholt
