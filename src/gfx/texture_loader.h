#pragma once
// Images for the window: decoding to RGBA8 with straight alpha, upload to the
// GPU (a Direct3D 11 shader resource view on Windows, an OpenGL texture on
// Linux; either way the GUI's texture identifier), and the back buffer saved
// as a PNG for the screenshot mode.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace varnholt {

struct GpuTexture {
  void* srv = nullptr;  // the GUI texture identifier; null = no texture
  int32_t width = 0;
  int32_t height = 0;
};

// What the platform's device code hands to the texture functions. Windows
// fills the three Direct3D objects; Linux the size of the drawable.
struct GpuContext {
  void* device = nullptr;      // ID3D11Device*
  void* context = nullptr;     // ID3D11DeviceContext*
  void* swap_chain = nullptr;  // IDXGISwapChain*
  int32_t width = 0;
  int32_t height = 0;
};

// The largest picture the window draws, in either direction.
constexpr int32_t kMaxImageSide = 4096;

// Pixels as the decoder produced them, owned without a second copy.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(uint8_t* pixels, size_t size) : pixels_(pixels), size_(size) {}
  ~PixelBuffer();
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  const uint8_t* data() const { return pixels_; }
  uint8_t* data() { return pixels_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(const std::vector<uint8_t>& bytes) const;

 private:
  uint8_t* pixels_ = nullptr;
  size_t size_ = 0;
};

struct DecodedImage {
  PixelBuffer rgba;  // width x height x 4, rows top first
  int32_t width = 0;
  int32_t height = 0;
};

// Decodes PNG or JPEG bytes to RGBA8 (no other format is compiled in). False
// for null, empty or undecodable data, and for a picture wider or taller than
// kMaxImageSide, which is refused before any pixel is decoded. Never throws.
bool decode_image_rgba(const uint8_t* bytes, size_t length, DecodedImage& out);

// Converts read-back rows (driver pitch >= width x 4) to tight RGBA rows with
// alpha 255, swapping the first and third bytes when the source is BGRA.
// `bottom_up` is for read-backs whose first row is the bottom one.
std::vector<uint8_t> readback_to_rgba(const uint8_t* src, size_t row_pitch, int32_t width, int32_t height, bool bgra,
                                      bool bottom_up);

// Writes tight RGBA rows as a PNG, creating the parent folders.
bool write_png_rgba(const std::filesystem::path& path, const std::vector<uint8_t>& rgba, int32_t width,
                    int32_t height);

// Replaces `out` on success; a failure leaves it (and its texture) unchanged.
bool load_texture_from_memory(const GpuContext& gpu, const uint8_t* bytes, size_t length, GpuTexture& out);
bool load_texture_from_file(const GpuContext& gpu, const std::filesystem::path& path, GpuTexture& out);
// The same for pixels already decoded (and perhaps changed) by the caller.
bool load_texture_from_pixels(const GpuContext& gpu, const DecodedImage& img, GpuTexture& out);
void release_texture(GpuTexture& texture);

// The frame drawn so far, before it is presented, as a PNG.
bool save_backbuffer_png(const GpuContext& gpu, const std::filesystem::path& path);

}  // namespace varnholt
