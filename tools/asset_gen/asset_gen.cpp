// Draws the launcher's own art (background, icon, two banners) and writes the
// PNGs and the Windows icon file. Deterministic: the same output every run.
//   asset_gen OUT_ASSETS_DIR OUT_RESOURCES_DIR
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Paints pictures into float pixel buffers and encodes them as PNG files, plain or packed into one
// .ico. A picture is a Canvas built up in layers by helpers that go through Canvas::blend, so the
// order of calls decides what covers what. The emblem from icon() instead computes its pixels
// directly, and the banners, the .ico and the icon theme all reuse it. The sparks share one random
// sequence, which makes the order in which main draws the pictures part of the output.
struct Rgb {
  float r, g, b;
};
const Rgb kField{9, 12, 22}, kDeep{4, 6, 12}, kGold{212, 168, 75}, kGoldHi{250, 214, 110}, kTeal{46, 212, 191},
    kEmber{245, 128, 30};

struct Canvas {
  int w, h;
  std::vector<float> px;  // rgba, 0..255
  Canvas(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_ * 4, 0.0f) {}
  // Paints c over the pixel with weight a: an old value of 100 under 200 at a = 0.25 becomes 125.
  // Points outside the canvas are dropped here, so callers may draw past the edges.
  void blend(int x, int y, Rgb c, float a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    a = std::min(a, 1.0f);
    float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    p[0] = p[0] * (1 - a) + c.r * a;
    p[1] = p[1] * (1 - a) + c.g * a;
    p[2] = p[2] * (1 - a) + c.b * a;
    p[3] = p[3] * (1 - a) + 255 * a;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(px.size());
    // The cast truncates, so adding 0.5 rounds to the nearest value; 255.5 still becomes 255.
    for (size_t i = 0; i < px.size(); ++i) out[i] = static_cast<uint8_t>(std::clamp(px[i], 0.0f, 255.0f) + 0.5f);
    return out;
  }
};

// The fixed start makes every run equal. Each rnd() call moves it on, so changing the number of
// embers in hero() also moves those of both banners, drawn later.
uint32_t g_seed = 0x5eed1234u;
float rnd() {
  g_seed = g_seed * 1664525u + 1013904223u;
  // The top 24 bits divided by 2 to the 24th: a float holds them exactly, so the result stays
  // below 1.
  return static_cast<float>(g_seed >> 8) / 16777216.0f;
}

Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

void gradient(Canvas& c, Rgb top, Rgb bottom) {
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) c.blend(x, y, mix(top, bottom, static_cast<float>(y) / c.h), 1.0f);
}

// Visits only the square around the circle, cut to the canvas. The strength falls with the square
// of (1 - d): halfway out, a glow of 0.40 is blended at 0.10.
void glow(Canvas& c, float cx, float cy, float radius, Rgb col, float strength) {
  const int x0 = std::max(0, static_cast<int>(cx - radius)), x1 = std::min(c.w - 1, static_cast<int>(cx + radius));
  const int y0 = std::max(0, static_cast<int>(cy - radius)), y1 = std::min(c.h - 1, static_cast<int>(cy + radius));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      float d = std::hypot(x - cx, y - cy) / radius;
      if (d < 1) c.blend(x, y, col, strength * (1 - d) * (1 - d));
    }
}

// A mountain ridge: the area under a sum of sines, filled with `col`.
void ridge(Canvas& c, float base, float amp, float freq, float phase, Rgb col, Rgb rim) {
  for (int x = 0; x < c.w; ++x) {
    float u = static_cast<float>(x) / c.w;
    // The weights add up to 1 and the last term is never negative, so top lies between base - amp
    // and base + 0.85 * amp: 310 to 606 for base 470 and amp 160.
    float top = base - amp * (0.55f * std::sin(u * freq + phase) + 0.3f * std::sin(u * freq * 2.3f + phase * 1.7f) +
                              0.15f * std::fabs(std::sin(u * freq * 5.1f + phase)));
    for (int y = std::max(0, static_cast<int>(top)); y < c.h; ++y) {
      // The first row can lie a fraction above top; its negative edge still counts as rim. With
      // top = 310.4, rows 310 to 312 are rim and 313 starts the fill.
      float edge = y - top;
      c.blend(x, y, edge < 2 ? rim : col, edge < 2 ? 0.8f : 1.0f);
    }
  }
}

void embers(Canvas& c, int count, float y_min) {
  for (int i = 0; i < count; ++i) {
    float x = rnd() * c.w, y = y_min + rnd() * (c.h - y_min);
    float r = 1.2f + rnd() * 2.8f;
    glow(c, x, y, r * 3, i % 3 == 0 ? kTeal : kEmber, 0.5f);
    glow(c, x, y, r, kGoldHi, 0.9f);
  }
}

bool inside_shield(float u, float v) {  // u, v in -1..1, v down
  if (v < -0.85f || v > 1.0f) return false;
  // Straight sides down to v = 0.15, then an elliptic arc that closes at v = 1; at v = 0.575 the
  // half width is about 0.68. The max keeps rounding from putting a negative number under the
  // root.
  float half = v < 0.15f ? 0.78f : 0.78f * std::sqrt(std::max(0.0f, 1 - ((v - 0.15f) / 0.85f) * ((v - 0.15f) / 0.85f)));
  return std::fabs(u) <= half;
}

float dist_segment(float px, float py, float ax, float ay, float bx, float by) {
  float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
  // Position of the nearest point along the segment, held between its ends. The ends must differ,
  // or this divides by zero.
  float t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

Canvas icon(int size) {
  Canvas c(size, size);
  const int ss = 4;  // supersampling
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          float u = ((x + (sx + 0.5f) / ss) / size) * 2 - 1, v = ((y + (sy + 0.5f) / ss) / size) * 2 - 1;
          Rgb col{0, 0, 0};
          float a = 0;
          // Rounded square field.
          float q = std::max(std::fabs(u), std::fabs(v));
          // Distance beyond the inner square of 0.7. The limit of 0.28 rounds the corners with
          // that radius and meets the straight sides at 0.98.
          float corner = std::hypot(std::max(std::fabs(u) - 0.7f, 0.0f), std::max(std::fabs(v) - 0.7f, 0.0f));
          if (q < 0.98f && corner < 0.28f) {
            col = mix(Rgb{16, 22, 38}, kDeep, (v + 1) / 2);
            a = 1;
          }
          // Dividing the coordinates shrinks the shape. The 0.86 shield is gold and the 0.72 one
          // inside it dark, which leaves a gold border.
          if (inside_shield(u / 0.86f, v / 0.86f)) {
            bool inner = inside_shield(u / 0.72f, v / 0.72f);
            col = inner ? mix(Rgb{20, 30, 52}, Rgb{8, 12, 24}, (v + 1) / 2) : mix(kGoldHi, kGold, (v + 1) / 2);
            a = 1;
            float dv = std::min(dist_segment(u, v, -0.38f, -0.38f, 0.0f, 0.42f), dist_segment(u, v, 0.38f, -0.38f, 0.0f, 0.42f));
            if (inner && dv < 0.085f) col = mix(kTeal, Rgb{170, 245, 235}, 0.25f);
          }
          acc[0] += col.r * a;
          acc[1] += col.g * a;
          acc[2] += col.b * a;
          acc[3] += a;
        }
      float n = ss * ss;
      float* p = &c.px[(static_cast<size_t>(y) * size + x) * 4];
      // Colour is averaged over the samples that were hit, and coverage goes into alpha alone.
      // With 4 of 16 hit, alpha is 63.75 and the colour is not darkened.
      if (acc[3] > 0) {
        p[0] = acc[0] / acc[3];
        p[1] = acc[1] / acc[3];
        p[2] = acc[2] / acc[3];
      }
      p[3] = 255 * acc[3] / n;
    }
  return c;
}

Canvas hero() {
  Canvas c(1220, 740);
  gradient(c, Rgb{14, 20, 38}, kDeep);
  glow(c, 900, 520, 520, kEmber, 0.35f);
  glow(c, 300, 180, 380, kTeal, 0.10f);
  ridge(c, 470, 160, 7, 0.4f, Rgb{18, 24, 40}, Rgb{60, 70, 96});
  ridge(c, 560, 120, 11, 2.1f, Rgb{11, 15, 27}, Rgb{120, 80, 40});
  glow(c, 840, 640, 260, kEmber, 0.45f);
  ridge(c, 660, 70, 17, 4.0f, Rgb{6, 8, 15}, Rgb{170, 110, 40});
  embers(c, 140, 260);
  return c;
}

Canvas banner(bool ember) {
  Canvas c(960, 540);
  gradient(c, ember ? Rgb{38, 16, 10} : Rgb{12, 24, 44}, kDeep);
  glow(c, ember ? 700 : 260, 300, 420, ember ? kEmber : kTeal, 0.40f);
  ridge(c, 380, 110, ember ? 9 : 6, ember ? 1.3f : 3.2f, Rgb{10, 13, 24}, kGold);
  // Title motif: a gold band with a shield emblem on it.
  for (int y = 96; y < 150; ++y)
    for (int x = 0; x < c.w; ++x) c.blend(x, y, kGold, (y < 100 || y > 145) ? 0.85f : 0.16f);
  // Placed on rows 48 to 197, which centres it on the gold band of rows 96 to 149.
  Canvas emblem = icon(150);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 150; ++x) {
      const float* p = &emblem.px[(static_cast<size_t>(y) * 150 + x) * 4];
      c.blend(x + 60, y + 48, Rgb{p[0], p[1], p[2]}, p[3] / 255.0f);
    }
  embers(c, 60, 200);
  return c;
}

bool write_png(const std::string& path, const Canvas& c) {
  auto b = c.bytes();
  return stbi_write_png(path.c_str(), c.w, c.h, 4, b.data(), c.w * 4) != 0;
}

void append_png(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// An .ico file whose images are PNG-compressed.
bool write_ico(const std::string& path, const std::vector<int>& sizes) {
  std::vector<std::vector<uint8_t>> images;
  for (int s : sizes) {
    Canvas c = icon(s);
    auto b = c.bytes();
    std::vector<uint8_t> png;
    stbi_write_png_to_func(append_png, &png, s, s, 4, b.data(), s * 4);
    images.push_back(std::move(png));
  }
  std::vector<uint8_t> out;
  auto u16 = [&](uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF); };
  u16(0);
  u16(1);
  u16(static_cast<uint16_t>(sizes.size()));
  // Image data starts after the 6-byte header and 16 bytes per entry, at 118 for seven sizes. The
  // images must follow in the order of their entries.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The size field is one byte, and the format writes 256 as 0.
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]));
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]));
    out.push_back(0);
    out.push_back(0);
    u16(1);
    u16(32);
    u32(static_cast<uint32_t>(images[i].size()));
    u32(offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (auto& img : images) out.insert(out.end(), img.begin(), img.end());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

}  // namespace

// The desktop icon theme's sizes of the same emblem, for the Linux packages:
// DIR/hicolor/NxN/apps/NAME.png.
bool write_icon_theme(const std::string& dir, const std::string& name) {
  bool ok = true;
  for (int s : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string folder = dir + "/hicolor/" + std::to_string(s) + "x" + std::to_string(s) + "/apps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The write stands before ok, so one failed size does not skip the rest. A folder that could
    // not be made shows up here as a failed write.
    ok = write_png(folder + "/" + name + ".png", icon(s)) && ok;
  }
  return ok;
}

int main(int argc, char** argv) {
  // Tested first, because three arguments would also pass as the two-folder form.
  if (argc == 4 && std::string(argv[1]) == "--icon-theme") return write_icon_theme(argv[2], argv[3]) ? 0 : 1;
  if (argc < 3) {
    std::fprintf(stderr, "usage: asset_gen ASSETS_DIR RESOURCES_DIR | asset_gen --icon-theme DIR NAME\n");
    return 2;
  }
  const std::string assets = argv[1], resources = argv[2];
  bool ok = write_png(assets + "/launcher_hero_bg.png", hero());
  ok = write_png(assets + "/launcher_icon.png", icon(256)) && ok;
  ok = write_png(assets + "/patch_banner_v687.png", banner(false)) && ok;
  ok = write_png(assets + "/patch_banner_emberdeep.png", banner(true)) && ok;
  ok = write_ico(resources + "/launcher.ico", {16, 24, 32, 48, 64, 128, 256}) && ok;
  return ok ? 0 : 1;
}
