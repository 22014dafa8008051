// Textures for the headless interface tests: images are decoded for real and
// given a made-up identifier; nothing reaches a GPU.
#include <cstdint>

#include "gfx/texture_loader.h"

namespace varnholt {

namespace {
uintptr_t g_next_id = 0x1000;
}

bool load_texture_from_memory(const GpuContext&, const uint8_t* bytes, size_t length, GpuTexture& out) {
  DecodedImage img;
  if (!decode_image_rgba(bytes, length, img)) return false;
  out.srv = reinterpret_cast<void*>(g_next_id++);
  out.width = img.width;
  out.height = img.height;
  return true;
}

bool load_texture_from_pixels(const GpuContext&, const DecodedImage& img, GpuTexture& out) {
  if (img.rgba.empty()) return false;
  out.srv = reinterpret_cast<void*>(g_next_id++);
  out.width = img.width;
  out.height = img.height;
  return true;
}

void release_texture(GpuTexture& texture) { texture = GpuTexture{}; }

bool save_backbuffer_png(const GpuContext&, const std::filesystem::path&) { return false; }

}  // namespace varnholt
