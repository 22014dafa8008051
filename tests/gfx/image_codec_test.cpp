// Pictures from hostile bytes and from files: only PNG and JPEG, never larger
// than the window draws, never a crash.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "gfx/texture_loader.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

std::vector<uint8_t> encoded(bool jpeg, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = 200;
    px[i + 1] = 40;
    px[i + 2] = 90;
  }
  std::vector<uint8_t> out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* v = static_cast<std::vector<uint8_t>*>(ctx);
    v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  };
  if (jpeg) {
    stbi_write_jpg_to_func(sink, &out, w, h, 3, px.data(), 95);
  } else {
    stbi_write_png_to_func(sink, &out, w, h, 3, px.data(), w * 3);
  }
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ImageCodec, JpegDecodesToRgba) {
  auto jpg = encoded(true, 16, 8);
  DecodedImage img;
  ASSERT_TRUE(decode_image_rgba(jpg.data(), jpg.size(), img));
  EXPECT_EQ(img.width, 16);
  EXPECT_EQ(img.height, 8);
  ASSERT_EQ(img.rgba.size(), 16u * 8 * 4);
  EXPECT_NEAR(img.rgba.data()[0], 200, 8);
  EXPECT_NEAR(img.rgba.data()[1], 40, 8);
  EXPECT_NEAR(img.rgba.data()[2], 90, 8);
  EXPECT_EQ(img.rgba.data()[3], 255);
}

TEST(ImageCodec, PngWrittenAndReadBack) {
  test::TempDir dir;
  std::vector<uint8_t> rgba = {1, 2, 3, 4, 250, 251, 252, 253};
  ASSERT_TRUE(write_png_rgba(dir / "sub" / "x.png", rgba, 2, 1));
  const std::string file = test::read_file(dir / "sub" / "x.png");
  DecodedImage img;
  ASSERT_TRUE(decode_image_rgba(reinterpret_cast<const uint8_t*>(file.data()), file.size(), img));
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.height, 1);
  EXPECT_TRUE(img.rgba == rgba);
}

// Other formats are not compiled in, pictures above the cap are refused, and
// the inputs that once broke the decoder give a plain false.
TEST(ImageCodec, HostileInputsAreRefused) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"Radiance HDR", bytes_of("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x02\x02\x00\x01")},
      {"16-bit PPM", bytes_of("P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06")},
      {"GIF", bytes_of("GIF89a\x01\x00\x01\x00\x00\x00\x00;")},
      {"too wide", encoded(false, kMaxImageSide + 1, 1)},
      {"too tall", encoded(false, 1, kMaxImageSide + 1)},
#ifdef VARNHOLT_IMAGE_FIXTURES
      {"JPEG table of more than 256 codes", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/jpeg_huffman_overflow.jpg"))},
      {"JPEG table after fill bytes", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/jpeg_huffman_overflow_2.jpg"))},
      {"PNG chunk of 2 GiB", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/png_huge_chunk.png"))},
#endif
  };
  for (const auto& c : cases) {
    DecodedImage img;
    EXPECT_FALSE(decode_image_rgba(c.bytes.data(), c.bytes.size(), img)) << c.what;
  }
  auto edge = encoded(false, kMaxImageSide, 1);
  DecodedImage img;
  EXPECT_TRUE(decode_image_rgba(edge.data(), edge.size(), img)) << "the cap itself is allowed";
}

TEST(ImageCodec, FilePathsThatAreNoPicture) {
  test::TempDir dir;
  test::write_file(dir / "empty.png", "");
  std::filesystem::create_directories(dir / "folder.png");
  auto png = encoded(false, 3, 2);
  test::write_file(dir / "good.png", std::string(png.begin(), png.end()));
  GpuContext gpu;
  for (const char* name : {"missing.png", "empty.png", "folder.png"}) {
    GpuTexture t;
    EXPECT_FALSE(load_texture_from_file(gpu, dir / name, t)) << name;
    EXPECT_EQ(t.srv, nullptr) << name;
  }
  GpuTexture t;
  EXPECT_TRUE(load_texture_from_file(gpu, dir / "good.png", t));
  EXPECT_EQ(t.width, 3);
  release_texture(t);
}

}  // namespace
}  // namespace varnholt
