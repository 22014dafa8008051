/*
 * Computes the corner-interpolated shade and blends background colour, picture and shade into one
 * opaque image, in place.
 */
#include "ui/play_backdrop.h"

#include <cmath>

namespace varnholt {

float backdrop_shade_alpha(float u, float v) {
  const float tl = kBackdropShadeAlpha[0], tr = kBackdropShadeAlpha[1], br = kBackdropShadeAlpha[2],
              bl = kBackdropShadeAlpha[3];
  // The three weights sum to 1: u 0.5, v 0.25 gives 120 + 15 + 32.5 = 167.5.
  if (u >= v) return (1.0f - u) * tl + (u - v) * tr + v * br;  // top left, top right, bottom right
  return (1.0f - v) * tl + u * br + (v - u) * bl;              // top left, bottom right, bottom left
}

void bake_play_backdrop(DecodedImage& img, const uint8_t under[3]) {
  if (img.width <= 0 || img.height <= 0) return;
  uint8_t* px = img.rgba.data();
  // Dividing by width - 1 puts the last pixel at exactly u = 1; a single-pixel side divides by 1
  // instead of 0.
  const float w = img.width > 1 ? static_cast<float>(img.width - 1) : 1.0f;
  const float h = img.height > 1 ? static_cast<float>(img.height - 1) : 1.0f;
  for (int32_t y = 0; y < img.height; ++y) {
    for (int32_t x = 0; x < img.width; ++x, px += 4) {
      const float picture = px[3] / 255.0f;
      const float a = backdrop_shade_alpha(x / w, y / h) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        const float seen = px[c] * picture + under[c] * (1.0f - picture);
        const float mixed = seen * (1.0f - a) + kBackdropShade[c] * a;
        // Both blends stay between their inputs, so the rounded value fits a byte.
        px[c] = static_cast<uint8_t>(std::lround(mixed));
      }
      px[3] = 255;
    }
  }
}

}  // namespace varnholt
