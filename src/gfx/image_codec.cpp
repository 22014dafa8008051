// Shared by both platforms: decoding, read-back conversion and PNG writing.
// The image library itself is compiled in image_library.cpp.
#define STBI_WINDOWS_UTF8
#define STBIW_WINDOWS_UTF8
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "gfx/image_checks.h"
#include "gfx/texture_loader.h"
#include "platform/text.h"

namespace varnholt {

// The pixels come from stb_image's allocator, so they must go back through stbi_image_free, not
// delete.
PixelBuffer::~PixelBuffer() {
  if (pixels_) stbi_image_free(pixels_);
}

// The source is emptied, or both destructors would free the same block.
PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept : pixels_(other.pixels_), size_(other.size_) {
  other.pixels_ = nullptr;
  other.size_ = 0;
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  // Without this test a self-move would free the picture and leave the buffer empty.
  if (this != &other) {
    if (pixels_) stbi_image_free(pixels_);
    pixels_ = other.pixels_;
    size_ = other.size_;
    other.pixels_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool PixelBuffer::operator==(const std::vector<uint8_t>& bytes) const {
  // The size_ == 0 test keeps memcmp from being handed the null pointer of an empty buffer.
  return size_ == bytes.size() && (size_ == 0 || std::memcmp(pixels_, bytes.data(), size_) == 0);
}

bool decode_image_rgba(const uint8_t* bytes, size_t length, DecodedImage& out) {
  // stb_image takes the length as an int, and 0x7FFFFFFF is the largest one.
  if (!bytes || length == 0 || length > 0x7FFFFFFF) return false;
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(length);
  // Must come before both stb_image calls below, since each of them already parses the bytes.
  if (!jpeg_safe_to_decode(bytes, length) || !png_safe_to_decode(bytes, length)) return false;
  // The size from the header, before a single pixel is decoded.
  if (!stbi_info_from_memory(bytes, len, &w, &h, &channels)) return false;
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return false;
  // The 4 asks for RGBA whatever the file holds; channels receives the file's own count.
  stbi_uc* pixels = stbi_load_from_memory(bytes, len, &w, &h, &channels, 4);
  if (!pixels) return false;
  // The load has written w and h again, so they are checked again before the buffer size is
  // computed from them. No PixelBuffer owns the pixels yet, hence the explicit free.
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) {
    stbi_image_free(pixels);
    return false;
  }
  out.width = w;
  out.height = h;
  out.rgba = PixelBuffer(pixels, static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return true;
}

std::vector<uint8_t> readback_to_rgba(const uint8_t* src, size_t row_pitch, int32_t width, int32_t height, bool bgra,
                                      bool bottom_up) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y) {
    // With height 3 and bottom_up, output row 0 reads source row 2 and output row 2 reads source
    // row 0. Source rows step by row_pitch, output rows by width * 4: at width 100 and pitch 512,
    // the last 112 bytes of each source row are skipped.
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
  // The writer reads width * height * 4 bytes, so a shorter buffer is refused here.
  if (width <= 0 || height <= 0 || rgba.size() < static_cast<size_t>(width) * height * 4) return false;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // STBIW_WINDOWS_UTF8 makes the writer take its file name as UTF-8 on Windows.
  const std::string name = path_to_utf8(path);
  if (name.empty()) return false;
  return stbi_write_png(name.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
}

bool load_texture_from_file(const GpuContext& gpu, const std::filesystem::path& path, GpuTexture& out) {
  // A folder, a device or a file larger than any picture the window draws
  // could be is refused before anything is read.
  constexpr uintmax_t kMaxImageFileBytes = 64u * 1024 * 1024;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size < 1 || size > kMaxImageFileBytes) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A file that shrank after its size was taken gives a short read, which counts as failure.
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return false;
  return load_texture_from_memory(gpu, bytes.data(), bytes.size(), out);
}

}  // namespace varnholt
