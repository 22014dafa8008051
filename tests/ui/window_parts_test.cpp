// The window's parts that need no GPU: image decoding, the screenshot pixel
// conversion, font resolution, the theme, particles and frame timing.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/frame_timeline.h"
#include "gfx/texture_loader.h"
#include "platform/system_fonts.h"
#include "platform/text.h"
#include "support/helpers.h"
#include "ui/fx_particles.h"
#include "ui/theme.h"
#include "ui/play_backdrop.h"
#include "ui/window_fit.h"

namespace varnholt {
namespace {

std::vector<uint8_t> png_of(int w, int h, int channels, const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &out, w, h, channels, px.data(), w * channels);
  return out;
}

TEST(ImageDecode, GreyBecomesRgbaAndAlphaIsKept) {
  DecodedImage img;
  auto grey = png_of(2, 1, 1, {10, 200});
  ASSERT_TRUE(decode_image_rgba(grey.data(), grey.size(), img));
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.height, 1);
  EXPECT_EQ(img.rgba, (std::vector<uint8_t>{10, 10, 10, 255, 200, 200, 200, 255}));
  auto rgba = png_of(1, 1, 4, {1, 2, 3, 77});
  ASSERT_TRUE(decode_image_rgba(rgba.data(), rgba.size(), img));
  EXPECT_EQ(img.rgba, (std::vector<uint8_t>{1, 2, 3, 77})) << "straight alpha, unchanged";

  const uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_image_rgba(nullptr, 10, img));
  EXPECT_FALSE(decode_image_rgba(junk, 0, img));
  EXPECT_FALSE(decode_image_rgba(junk, sizeof junk, img));
  EXPECT_EQ(img.rgba, (std::vector<uint8_t>{1, 2, 3, 77})) << "a failure leaves the output alone";
}

TEST(ScreenshotPixels, PitchSwapAndOpaqueAlpha) {
  // Two rows of two pixels, each row padded to 12 bytes by the driver.
  const std::vector<uint8_t> src = {10, 20, 30, 0,  11, 21, 31, 9,  0xEE, 0xEE, 0xEE, 0xEE,
                                    40, 50, 60, 1,  41, 51, 61, 2,  0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(readback_to_rgba(src.data(), 12, 2, 2, false, false),
            (std::vector<uint8_t>{10, 20, 30, 255, 11, 21, 31, 255, 40, 50, 60, 255, 41, 51, 61, 255}));
  EXPECT_EQ(readback_to_rgba(src.data(), 12, 2, 2, true, false),
            (std::vector<uint8_t>{30, 20, 10, 255, 31, 21, 11, 255, 60, 50, 40, 255, 61, 51, 41, 255}));
  EXPECT_EQ(readback_to_rgba(src.data(), 12, 2, 2, false, true),
            (std::vector<uint8_t>{40, 50, 60, 255, 41, 51, 61, 255, 10, 20, 30, 255, 11, 21, 31, 255}))
      << "a bottom-up read-back comes out top row first";
}

TEST(Fonts, AssetsFirstThenSystemAndFoldersDoNotCount) {
  test::TempDir assets, system;
  test::write_file(system / "sys.ttf", "x");
  const std::filesystem::path rel = std::filesystem::path("fonts") / "NotoSans-Regular.ttf";
  EXPECT_EQ(resolve_font_file(assets.path(), rel, system / "sys.ttf"), path_to_utf8(system / "sys.ttf"));
  std::filesystem::create_directories(assets / "fonts" / "NotoSans-Regular.ttf");  // a folder of that name
  EXPECT_EQ(resolve_font_file(assets.path(), rel, system / "sys.ttf"), path_to_utf8(system / "sys.ttf"));
  EXPECT_EQ(resolve_font_file(assets.path(), rel, system / "none.ttf"), "");
  std::filesystem::remove(assets / "fonts" / "NotoSans-Regular.ttf");
  test::write_file(assets / "fonts" / "NotoSans-Regular.ttf", "x");
  EXPECT_EQ(resolve_font_file(assets.path(), rel, system / "sys.ttf"), path_to_utf8(assets.path() / rel));
  EXPECT_EQ(resolve_font_file(assets.path(), rel, {}), path_to_utf8(assets.path() / rel));
}

TEST(Fonts, BoldFallsBackToTheRegularFile) {
  test::TempDir assets;
  std::filesystem::create_directories(assets / "fonts");
  std::filesystem::copy_file(VARNHOLT_TEST_FONT, assets / "fonts" / "NotoSans-Regular.ttf");
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  LauncherFonts f = load_varnholt_fonts(io, assets.path());
  ASSERT_NE(f.regular, nullptr);
  ASSERT_NE(f.bold, nullptr);
  ASSERT_NE(f.heading, nullptr);
  EXPECT_EQ(f.body, f.regular);
  ASSERT_EQ(io.Fonts->ConfigData.Size, 3);
  EXPECT_FLOAT_EQ(io.Fonts->ConfigData[0].SizePixels, 16.5f);
  EXPECT_FLOAT_EQ(io.Fonts->ConfigData[1].SizePixels, 17.5f);
  EXPECT_FLOAT_EQ(io.Fonts->ConfigData[2].SizePixels, 30.0f);
  // Without a bold file in the assets, bold and heading come from the system's
  // bold face when there is one, else from the regular file.
  std::error_code ec;
  const auto system_bold = system_font_path(true);
  const std::string bold_name = std::filesystem::is_regular_file(system_bold, ec)
                                    ? path_to_utf8(system_bold.filename())
                                    : std::string("NotoSans-Regular.ttf");
  EXPECT_NE(std::string(io.Fonts->ConfigData[0].Name).find("NotoSans-Regular.ttf"), std::string::npos);
  for (int i : {1, 2}) {
    EXPECT_NE(std::string(io.Fonts->ConfigData[i].Name).find(bold_name), std::string::npos)
        << io.Fonts->ConfigData[i].Name;
  }
  const ImWchar* r = varnholt_glyph_ranges();
  EXPECT_EQ(std::vector<ImWchar>(r, r + 7), (std::vector<ImWchar>{0x20, 0xFF, 0x100, 0x17F, 0x2010, 0x205E, 0}));
  ImGui::DestroyContext();
}

TEST(Theme, Values) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  apply_varnholt_theme();
  const ImGuiStyle& s = ImGui::GetStyle();
  EXPECT_EQ(s.WindowPadding.x, 14);
  EXPECT_EQ(s.FramePadding.y, 8);
  EXPECT_EQ(s.ItemSpacing.y, 9);
  EXPECT_EQ(s.ScrollbarSize, 11);
  EXPECT_EQ(s.FrameRounding, 8);
  struct Colour {
    ImGuiCol slot;
    ImVec4 value;
  };
  const Colour colours[] = {{ImGuiCol_WindowBg, {0.035f, 0.045f, 0.075f, 1.0f}},
                            {ImGuiCol_Border, {0.83f, 0.66f, 0.29f, 0.24f}},
                            {ImGuiCol_PlotHistogram, {0.09f, 0.45f, 0.41f, 1.0f}},
                            {ImGuiCol_PopupBg, {0.055f, 0.072f, 0.115f, 1.0f}},
                            {ImGuiCol_CheckMark, {0.98f, 0.80f, 0.25f, 1.0f}}};
  for (const auto& c : colours) {
    EXPECT_FLOAT_EQ(s.Colors[c.slot].x, c.value.x) << c.slot;
    EXPECT_FLOAT_EQ(s.Colors[c.slot].w, c.value.w) << c.slot;
  }
  ImGuiStyle defaults;
  ImGui::StyleColorsDark(&defaults);
  EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_TableHeaderBg].x, defaults.Colors[ImGuiCol_TableHeaderBg].x)
      << "other slots keep the defaults";
  ImGui::DestroyContext();
}

// The same draws of rand(), in the stated order, as the particle seeding.
float draw() { return static_cast<float>(std::rand() % 32768) / 32767.0f; }

// Every label over every fill the launcher draws, in every state of the
// control (a focused button keeps its hovered fill), reads at 4.5:1 or more.
TEST(Theme, EveryControlStateKeepsContrast) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  apply_varnholt_theme();
  const std::vector<ColourPair> pairs = themed_colour_pairs();
  EXPECT_GE(pairs.size(), 30u);
  for (const ColourPair& p : pairs) EXPECT_GE(contrast_ratio(p.text, p.fill), 4.5f) << p.what;
  // The measure itself: white on black is 21:1, a colour on itself 1:1.
  EXPECT_NEAR(contrast_ratio(ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 1)), 21.0f, 0.01f);
  EXPECT_NEAR(contrast_ratio(ImVec4(0.5f, 0.2f, 0.1f, 1), ImVec4(0.5f, 0.2f, 0.1f, 1)), 1.0f, 0.001f);
  ImGui::DestroyContext(ctx);
}

TEST(WindowFit, PlacedInsideTheWorkAreaAndScaledToFit) {
  struct Case {
    ScreenRect work;
    float display_scale;
    ScreenRect window;
    float scale;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1.0f, {350, 150, 1220, 740}, 1.0f},
      // A 1024 x 768 laptop with a task bar: smaller, whole and inside.
      {{0, 0, 1024, 728}, 1.0f, {0, 53, 1024, 621}, 1024.0f / 1220},
      {{0, 40, 1024, 728}, 1.0f, {0, 93, 1024, 621}, 1024.0f / 1220},  // task bar at the top
      // 4K at 200 %: twice the size, not a postage stamp.
      {{0, 0, 3840, 2100}, 2.0f, {700, 310, 2440, 1480}, 2.0f},
      // 200 % on a screen that cannot hold twice the size: as large as fits.
      {{0, 0, 2560, 1400}, 2.0f, {126, 0, 2308, 1400}, 1400.0f / 740},
      // A second monitor left of and above the first.
      {{-1920, -300, 1920, 1080}, 1.0f, {-1570, -130, 1220, 740}, 1.0f},
      {{0, 0, 1920, 1040}, 0.0f, {350, 150, 1220, 740}, 1.0f},  // unknown scale
      {{0, 0, 0, 0}, 1.5f, {0, 0, 1830, 1110}, 1.5f},            // unknown work area
  };
  for (const Case& c : cases) {
    const WindowFit f = fit_window(c.work, c.display_scale);
    const std::string what = std::to_string(c.work.width) + "x" + std::to_string(c.work.height) + " at " +
                             std::to_string(c.display_scale);
    EXPECT_NEAR(f.scale, c.scale, 1e-4) << what;
    EXPECT_EQ(f.window.x, c.window.x) << what;
    EXPECT_EQ(f.window.y, c.window.y) << what;
    EXPECT_EQ(f.window.width, c.window.width) << what;
    EXPECT_EQ(f.window.height, c.window.height) << what;
    if (c.work.width > 0) {
      EXPECT_GE(f.window.x, c.work.x) << what;
      EXPECT_LE(f.window.x + f.window.width, c.work.x + c.work.width) << what;
      EXPECT_LE(f.window.y + f.window.height, c.work.y + c.work.height) << what;
    }
  }
  const float dpis[][2] = {{96, 1.0f}, {120, 1.25f}, {144, 1.5f}, {192, 2.0f}, {288, 3.0f}, {72, 1.0f}, {0, 1.0f}};
  for (const auto& d : dpis) EXPECT_FLOAT_EQ(scale_from_dpi(d[0]), d[1]) << d[0];
}

// A frame laid out at 1220 x 740 is drawn at the window's scale, and the
// pointer's physical positions come back to layout pixels, each once.
TEST(WindowFit, DrawDataAndPointerFollowTheScale) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1220, 740);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  unsigned last_id = 0;
  io.AddMousePosEvent(300, 150);
  scale_queued_pointer_positions(1.5f, last_id);
  scale_queued_pointer_positions(1.5f, last_id);  // a second call changes nothing
  ImGui::NewFrame();
  EXPECT_FLOAT_EQ(io.MousePos.x, 200.0f);
  EXPECT_FLOAT_EQ(io.MousePos.y, 100.0f);
  ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 20), ImVec2(1220, 740), IM_COL32_WHITE);
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  scale_draw_data(data, 1.5f);
  EXPECT_FLOAT_EQ(data->DisplaySize.x, 1830.0f);
  EXPECT_FLOAT_EQ(data->DisplaySize.y, 1110.0f);
  float max_x = 0, min_y = 1e9f;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      max_x = std::max(max_x, v.pos.x);
      min_y = std::min(min_y, v.pos.y);
    }
    for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer) EXPECT_LE(cmd.ClipRect.z, 1830.0f + 0.01f);
  }
  EXPECT_NEAR(max_x, 1830.0f, 1.0f);
  EXPECT_NEAR(min_y, 30.0f, 1.0f);
  ImGui::DestroyContext(ctx);
}

TEST(Particles, SeedingOrderAndRanges) {
  std::srand(7);
  FxParticles fx;
  fx.init(20);
  std::srand(7);
  for (const auto& p : fx.pool) {
    EXPECT_FLOAT_EQ(p.x, draw() * 1220.0f);
    EXPECT_FLOAT_EQ(p.y, draw() * 740.0f);
    EXPECT_FLOAT_EQ(p.vx, (draw() - 0.5f) * 18.0f);
    EXPECT_FLOAT_EQ(p.vy, -(draw() * 38.0f + 22.0f));
    EXPECT_FLOAT_EQ(p.size, draw() * 3.4f + 1.8f);
    EXPECT_FLOAT_EQ(p.phase, draw() * 6.28318f);
    EXPECT_FLOAT_EQ(p.life, draw() * 4.5f + 4.0f);
    EXPECT_FLOAT_EQ(p.age, draw() * p.life);
    EXPECT_EQ(p.teal, draw() > 0.68f);
    EXPECT_TRUE(p.vy <= -22.0f && p.vy >= -60.0f && p.life >= 4.0f && p.life <= 8.5f);
  }
}

class ParticleFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1220, 740);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    ImGui::NewFrame();
    ImGui::Begin("fx");
    dl = ImGui::GetWindowDrawList();
  }
  void TearDown() override {
    ImGui::End();
    ImGui::EndFrame();
    ImGui::DestroyContext();
  }
  ImDrawList* dl = nullptr;
};

TEST_F(ParticleFrames, RespawnSmallAreaAndDeterminism) {
  FxParticles lazy;
  lazy.update_and_draw(dl, ImVec2(0, 0), ImVec2(10, 500), 0.016f, 1.0f);
  EXPECT_FALSE(lazy.initialized) << "an area of 10 px or less does nothing";
  lazy.update_and_draw(nullptr, ImVec2(0, 0), ImVec2(800, 500), 0.016f, 1.0f);
  EXPECT_FALSE(lazy.initialized);
  lazy.update_and_draw(dl, ImVec2(0, 0), ImVec2(800, 500), 0.016f, 1.0f);
  EXPECT_EQ(lazy.pool.size(), 68u) << "seeded by the first draw when nobody did";

  FxParticles fx;
  fx.init(1);
  fx.pool[0].age = fx.pool[0].life;  // at the end of its life
  fx.update_and_draw(dl, ImVec2(0, 0), ImVec2(800, 500), 0.0f, 0.0f);
  EXPECT_EQ(fx.pool[0].age, 0.0f);
  EXPECT_FLOAT_EQ(fx.pool[0].y, 512.0f) << "respawned just below the bottom edge";
  EXPECT_LE(fx.pool[0].x, 800.0f);

  auto run = [&] {
    std::srand(3);
    FxParticles p;
    p.init(72);
    for (int i = 0; i < 200; ++i) p.update_and_draw(dl, ImVec2(248, 38), ImVec2(972, 702), 0.016f, i * 0.016f);
    return p.pool;
  };
  auto a = run(), b = run();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].y, b[i].y);
  }
}

TEST(FrameTiming, ClampCaptureTimelineAndPacing) {
  EXPECT_FLOAT_EQ(clamped_delta(1.0), 0.05f) << "a one-second stall advances by 0.05";
  EXPECT_FLOAT_EQ(clamped_delta(0.016), 0.016f);

  CaptureTimeline t;
  EXPECT_FALSE(t.forced_tab(2.39));
  EXPECT_EQ(t.forced_tab(2.41), 0);
  EXPECT_FALSE(t.take_capture(2.49));
  EXPECT_EQ(t.take_capture(2.51), "tab_play.png");
  EXPECT_FALSE(t.forced_tab(2.7));
  EXPECT_EQ(t.forced_tab(2.81), 1);
  // Late frames still save one file each, in order.
  EXPECT_EQ(t.take_capture(9.0), "tab_patches.png");
  EXPECT_EQ(t.take_capture(9.0), "tab_world.png");
  EXPECT_FALSE(t.finished());
  EXPECT_EQ(t.take_capture(9.0), "tab_settings.png");
  EXPECT_TRUE(t.finished());
  EXPECT_FALSE(t.take_capture(10.0));

  EXPECT_NEAR(frame_wait_seconds(0.001, 60.0), 1.0 / 60.0 - 0.001, 1e-9) << "a frame that did not wait is held";
  EXPECT_EQ(frame_wait_seconds(1.0 / 60.0, 60.0), 0.0) << "a present that waited needs nothing more";
  EXPECT_NEAR(frame_wait_seconds(0.001, 0.0), 1.0 / 60.0 - 0.001, 1e-9) << "60 Hz when unknown";
  EXPECT_NEAR(frame_wait_seconds(0.001, 144.0), 1.0 / 144.0 - 0.001, 1e-9);
}

TEST(FramePacing, PaceFollowsFocusUseTransfersGamesAndVisibility) {
  struct Case {
    bool visible, focused;
    double since_input;
    bool transfer, game;
    Pace pace;
    bool ambient_only = false;
  };
  const Case cases[] = {
      {true, true, 0.5, false, false, Pace::display},     // in use
      {true, true, 1.9, false, true, Pace::display},      // in use while a game runs
      {true, true, 2.5, false, false, Pace::idle},        // focused, left alone
      {true, false, 0.5, false, false, Pace::background}, // pointer over an unfocused window
      {true, false, 9.0, false, false, Pace::background},
      {true, true, 9.0, true, false, Pace::idle},         // a download's figures, not at its cost
      {true, false, 9.0, true, false, Pace::background},
      {true, true, 0.5, true, false, Pace::display},      // in use during a download
      {true, true, 9.0, true, true, Pace::background},    // not at the game's cost
      {true, true, 9.0, false, true, Pace::background},
      {false, true, 0.1, true, false, Pace::hidden},      // minimised or covered
      // Only the motes drift: their own slow pace, unless in use.
      {true, true, 2.5, false, false, Pace::ambient, true},
      {true, true, 0.5, false, false, Pace::display, true},
      {true, true, 9.0, true, false, Pace::idle, true},   // a download's figures change too
      {true, false, 9.0, false, false, Pace::background, true},
      {true, true, 9.0, false, true, Pace::background, true},
  };
  PaceInputs still;
  still.still = true;
  still.since_input = 9.0;
  EXPECT_EQ(choose_pace(still), Pace::still) << "nothing moves: no frames";
  still.focused = false;
  EXPECT_EQ(choose_pace(still), Pace::still);
  still.focused = true;
  still.since_input = 0.5;
  EXPECT_EQ(choose_pace(still), Pace::display) << "input keeps the display's rate for hover and clicks";
  for (const Case& c : cases) {
    PaceInputs in;
    in.visible = c.visible;
    in.focused = c.focused;
    in.since_input = c.since_input;
    in.transfer = c.transfer;
    in.game_running = c.game;
    in.ambient_only = c.ambient_only;
    EXPECT_EQ(choose_pace(in), c.pace) << c.visible << c.focused << " " << c.since_input << " " << c.transfer
                                       << c.game << c.ambient_only;
  }
  PaceInputs hidden;
  hidden.visible = false;
  EXPECT_EQ(FrameClock(true, 60.0).pace(hidden), Pace::display) << "the screenshot mode keeps its timeline";
  EXPECT_EQ(FrameClock(false, 60.0).pace(hidden), Pace::hidden);
}

TEST(FramePacing, WaitsAndDeltaLimits) {
  FrameClock clock(false, 60.0);
  struct Case {
    Pace pace;
    double most, least;  // the wait right after a frame that took (almost) nothing
  };
  for (const Case& c : {Case{Pace::idle, 1.0 / 20.0, 0.0}, Case{Pace::background, 0.1, 0.05}}) {
    clock.begin_iteration();
    clock.tick();
    clock.finish_frame(c.pace);
    const double wait = clock.until_next_frame(c.pace);
    EXPECT_LE(wait, c.most) << "the frame's own time is taken off";
    EXPECT_GT(wait, c.least);
  }
  EXPECT_EQ(clock.until_next_frame(Pace::hidden), 1.0) << "a hidden window waits on events up to a second";
  // Ten frames a second hand animations their whole interval (real-time
  // motion), a stall still only a little more.
  EXPECT_FLOAT_EQ(clamped_delta(0.1, delta_limit(Pace::background)), 0.1f);
  EXPECT_FLOAT_EQ(clamped_delta(1.0, delta_limit(Pace::background)), 0.15f);
  EXPECT_FLOAT_EQ(clamped_delta(1.0 / 20.0, delta_limit(Pace::idle)), 1.0f / 20.0f);
  EXPECT_FLOAT_EQ(clamped_delta(1.0, delta_limit(Pace::display)), 0.05f);
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// The backdrop made once holds what the two layers drew each frame: the
// shade's four corners where they are, interpolated over the two triangles
// the GUI splits a rectangle into, over the picture or, where the picture
// is see-through, over the window's background.
TEST(PlayBackdrop, HoldsThePictureUnderItsShade) {
  DecodedImage img;
  img.width = 3;
  img.height = 3;
  std::vector<uint8_t> px(3 * 3 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200, px[i + 1] = 100, px[i + 2] = 50, px[i + 3] = 255;
  }
  px[(1 * 3 + 2) * 4 + 3] = 0;  // middle of the right edge: see-through
  auto* owned = static_cast<uint8_t*>(std::malloc(px.size()));
  std::memcpy(owned, px.data(), px.size());
  img.rgba = PixelBuffer(owned, px.size());
  const uint8_t under[3] = {10, 20, 30};
  bake_play_backdrop(img, under);
  auto expect = [&](int x, int y, float alpha, const uint8_t seen[3]) {
    const uint8_t* p = img.rgba.data() + (y * 3 + x) * 4;
    for (int c = 0; c < 3; ++c) {
      const float want = seen[c] * (1 - alpha / 255.0f) + kBackdropShade[c] * alpha / 255.0f;
      EXPECT_NEAR(p[c], want, 0.6f) << x << "," << y << " channel " << c;
    }
    EXPECT_EQ(p[3], 255) << x << "," << y;
  };
  const uint8_t picture[3] = {200, 100, 50};
  expect(0, 0, 240, picture);  // top left
  expect(2, 0, 60, picture);   // top right
  expect(2, 2, 130, picture);  // bottom right
  expect(0, 2, 248, picture);  // bottom left
  expect(1, 1, (240 + 130) / 2.0f, picture);            // on the diagonal
  expect(1, 0, (240 + 60) / 2.0f, picture);             // top edge: top left to top right
  expect(0, 1, (240 + 248) / 2.0f, picture);            // left edge: top left to bottom left
  expect(2, 1, (60 + 130) / 2.0f, under);               // the see-through pixel
  EXPECT_FLOAT_EQ(backdrop_shade_alpha(0.75f, 0.25f), 0.25f * 240 + 0.5f * 60 + 0.25f * 130);
  EXPECT_FLOAT_EQ(backdrop_shade_alpha(0.25f, 0.75f), 0.25f * 240 + 0.25f * 130 + 0.5f * 248);
}

}  // namespace
}  // namespace varnholt
