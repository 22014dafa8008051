// Shared by both platforms: decoding, read-back conversion and PNG writing.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WINDOWS_UTF8
#define STBIW_WINDOWS_UTF8
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <fstream>
#include <iterator>

#include "gfx/texture_loader.h"
#include "platform/text.h"

namespace varnholt {

bool decode_image_rgba(const uint8_t* bytes, size_t length, DecodedImage& out) {
  if (!bytes || length == 0 || length > 0x7FFFFFFF) return false;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes, static_cast<int>(length), &w, &h, &channels, 4);
  if (!pixels) return false;
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return false;
  }
  out.width = w;
  out.height = h;
  out.rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return true;
}

std::vector<uint8_t> readback_to_rgba(const uint8_t* src, size_t row_pitch, int32_t width, int32_t height, bool bgra,
                                      bool bottom_up) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<size_t>(bottom_up ? height - 1 - y : y) * row_pitch;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * width * 4;
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      dst[x * 4 + 0] = bgra ? p[2] : p[0];
      dst[x * 4 + 1] = p[1];
      dst[x * 4 + 2] = bgra ? p[0] : p[2];
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

bool write_png_rgba(const std::filesystem::path& path, const std::vector<uint8_t>& rgba, int32_t width,
                    int32_t height) {
  if (width <= 0 || height <= 0 || rgba.size() < static_cast<size_t>(width) * height * 4) return false;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string name = path_to_utf8(path);
  if (name.empty()) return false;
  return stbi_write_png(name.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
}

bool load_texture_from_file(const GpuContext& gpu, const std::filesystem::path& path, GpuTexture& out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  std::streamoff size = f.tellg();
  if (size < 1) return false;
  f.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!f.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  return load_texture_from_memory(gpu, bytes.data(), bytes.size(), out);
}

}  // namespace varnholt
