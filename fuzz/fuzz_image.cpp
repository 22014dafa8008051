// Picture decoding on arbitrary bytes: only PNG and JPEG, never larger than
// the window draws.
#include <cstddef>
#include <cstdint>

#include "gfx/texture_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnholt::DecodedImage img;
  if (varnholt::decode_image_rgba(data, size, img)) {
    if (img.width > varnholt::kMaxImageSide || img.height > varnholt::kMaxImageSide) __builtin_trap();
    if (img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) __builtin_trap();
  }
  return 0;
}

// The decoder's file also loads textures from files; nothing here has a GPU.
bool varnholt::load_texture_from_memory(const GpuContext&, const uint8_t*, size_t, GpuTexture&) { return false; }
