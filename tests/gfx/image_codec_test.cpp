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
      {"JPEG scan with a table never defined", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/jpeg_undefined_table.jpg"))},
      {"PNG whose first image data is empty", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/png_empty_first_idat.png"))},
      {"JPEG quantisation table never defined", bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/jpeg_undefined_quant_table.jpg"))},
#endif
  };
  for (const auto& c : cases) {
    DecodedImage img;
    EXPECT_FALSE(decode_image_rgba(c.bytes.data(), c.bytes.size(), img)) << c.what;
  }
#ifdef VARNHOLT_IMAGE_FIXTURES
  // Corrupt entropy data that drives the decoder's bit reader past its word:
  // whatever the result, no sanitizer stop.
  const auto shift = bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/jpeg_bit_reader_shift.jpg"));
  DecodedImage garbage;
  (void)decode_image_rgba(shift.data(), shift.size(), garbage);
#endif
  auto edge = encoded(false, kMaxImageSide, 1);
  DecodedImage img;
  EXPECT_TRUE(decode_image_rgba(edge.data(), edge.size(), img)) << "the cap itself is allowed";
}

#ifdef VARNHOLT_IMAGE_FIXTURES
// The offset of segment number `index` (from 0) with marker `marker` in a
// well-formed JPEG.
size_t segment_at(const std::vector<uint8_t>& jpg, uint8_t marker, int index) {
  size_t i = 2;
  while (i + 4 <= jpg.size()) {
    const uint8_t m = jpg[i + 1];
    if (m == marker && index-- == 0) return i;
    i += 2 + ((static_cast<size_t>(jpg[i + 2]) << 8) | jpg[i + 3]);
    if (m == 0xDA) {  // past the entropy-coded data to the next marker
      while (i + 1 < jpg.size() && (jpg[i] != 0xFF || jpg[i + 1] == 0 || (jpg[i + 1] >= 0xD0 && jpg[i + 1] <= 0xD7))) ++i;
    }
  }
  ADD_FAILURE() << "no segment " << index;
  return 0;
}

// Points component `component` (from 0) of scan number `scan` at other
// Huffman tables.
std::vector<uint8_t> with_scan_tables(std::vector<uint8_t> jpg, int scan, int component, int dc, int ac) {
  jpg.at(segment_at(jpg, 0xDA, scan) + 6 + 2 * static_cast<size_t>(component)) = static_cast<uint8_t>(dc << 4 | ac);
  return jpg;
}

// Points component `component` of the frame at another quantisation table.
std::vector<uint8_t> with_quant_table(std::vector<uint8_t> jpg, uint8_t frame, int component, int table) {
  jpg.at(segment_at(jpg, frame, 0) + 12 + 3 * static_cast<size_t>(component)) = static_cast<uint8_t>(table);
  return jpg;
}

// Which scans decode with which tables. The progressive fixture's scans: 0 the
// first DC pass of all three components (Huffman table 0 for the first, 1 for
// the others), before any AC table exists; 1 an AC band of component 1; 6 the
// DC refinement of all three (table 0). Only tables 0 and 1 are ever defined,
// Huffman and quantisation alike. A scan naming a table it does not decode
// with must still decode; a table that is used but was never defined is
// refused.
TEST(ImageCodec, JpegScansNeedTheTablesTheyDecodeWith) {
  const auto progressive = bytes_of(test::read_file(VARNHOLT_IMAGE_FIXTURES "/progressive.jpg"));
  const auto baseline = encoded(true, 16, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"progressive as written", progressive, true},
      {"DC refinement names an undefined DC table", with_scan_tables(progressive, 6, 0, 3, 0), true},
      {"AC band names an undefined DC table", with_scan_tables(progressive, 1, 0, 3, 0), true},
      {"first DC pass names an undefined AC table", with_scan_tables(progressive, 0, 1, 1, 3), true},
      {"first DC pass with an undefined DC table", with_scan_tables(progressive, 0, 1, 2, 0), false},
      {"AC band with an undefined AC table", with_scan_tables(progressive, 1, 0, 0, 3), false},
      {"baseline as written", baseline, true},
      {"baseline with an undefined DC table", with_scan_tables(baseline, 0, 0, 2, 0), false},
      {"baseline with an undefined AC table", with_scan_tables(baseline, 0, 2, 1, 2), false},
      {"progressive with an undefined quantisation table", with_quant_table(progressive, 0xC2, 2, 3), false},
      {"baseline with an undefined quantisation table", with_quant_table(baseline, 0xC0, 0, 2), false},
  };
  for (const auto& c : cases) {
    DecodedImage img;
    EXPECT_EQ(decode_image_rgba(c.bytes.data(), c.bytes.size(), img), c.decodes) << c.what;
  }
  DecodedImage img;
  ASSERT_TRUE(decode_image_rgba(progressive.data(), progressive.size(), img));
  EXPECT_EQ(img.width, 24);
  EXPECT_EQ(img.height, 16);
  EXPECT_GT(img.rgba.data()[0], 200) << "the gradient starts red";
  EXPECT_LT(img.rgba.data()[2], 60);
}
#endif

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
