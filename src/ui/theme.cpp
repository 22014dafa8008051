/*
 * Sets the launcher's look: style sizes, colours and fonts, with scope objects that push a font or
 * a button's colours and pop them again on leaving. The contrast functions read the current ImGui
 * style, so the theme has to be applied before their results describe it. Font loading first picks
 * a file for each weight, then reads it into memory and hands it to the atlas at a size multiplied
 * by the drawing scale, while a global font scale undoes that multiplication for the layout.
 */
#include "ui/theme.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/read_file.h"
#include "platform/system_fonts.h"
#include "platform/text.h"

namespace varnholt {

// Whether a push took place is remembered, because the destructor may pop only what this object
// pushed; an unmatched pop would upset ImGui's font stack.
FontScope::FontScope(ImFont* font) : pushed_(font != nullptr) {
  if (pushed_) ImGui::PushFont(font);
}

FontScope::~FontScope() {
  if (pushed_) ImGui::PopFont();
}

ButtonColors::ButtonColors(const ButtonPalette& p) {
  ImGui::PushStyleColor(ImGuiCol_Button, p.normal);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.hovered);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, p.active);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text);
}

// The count must equal the number of pushes in the constructor. A colour added there without
// raising it here would leak into everything drawn afterwards.
ButtonColors::~ButtonColors() { ImGui::PopStyleColor(4); }

namespace {

// Undoes the sRGB transfer curve, since luminance has to be summed from linear light. The segment
// near black is a straight line, the rest a power curve: 0.5 becomes about 0.214.
float linear_channel(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

float luminance(const ImVec4& c) {
  return 0.2126f * linear_channel(c.x) + 0.7152f * linear_channel(c.y) + 0.0722f * linear_channel(c.z);
}

// Blends by the alpha of `top` and takes `below` as opaque; its alpha is not read. White at alpha
// 0.25 over black gives 0.25 in each channel, with the result's alpha set to 1.
ImVec4 over(const ImVec4& top, const ImVec4& below) {
  const float a = top.w;
  return ImVec4(top.x * a + below.x * (1 - a), top.y * a + below.y * (1 - a), top.z * a + below.z * (1 - a), 1.0f);
}

}  // namespace

// Composites from the bottom up: window background over black, the fill over that, then the text
// over the finished fill. Each step needs the opaque result of the one before. The lighter
// luminance always goes on top of the fraction, so dark on light and light on dark are measured
// alike; black on white gives 1.05 / 0.05 = 21.
float contrast_ratio(const ImVec4& text, const ImVec4& fill) {
  const ImVec4 backdrop = over(ImGui::GetStyle().Colors[ImGuiCol_WindowBg], ImVec4(0, 0, 0, 1));
  const ImVec4 f = over(fill, backdrop);
  const ImVec4 t = over(text, f);
  const float a = luminance(t), b = luminance(f);
  return ((a > b ? a : b) + 0.05f) / ((a > b ? b : a) + 0.05f);
}

std::vector<ColourPair> themed_colour_pairs() {
  const ImVec4* c = ImGui::GetStyle().Colors;
  // The list row colours are translucent and lie on a pop-up, so they are blended over the pop-up
  // colour first. Passed as they are, contrast_ratio would blend them over the window background
  // instead.
  std::vector<ColourPair> out = {
      {"theme button", c[ImGuiCol_Text], c[ImGuiCol_Button]},
      {"theme button hovered", c[ImGuiCol_Text], c[ImGuiCol_ButtonHovered]},
      {"theme button pressed", c[ImGuiCol_Text], c[ImGuiCol_ButtonActive]},
      {"field", c[ImGuiCol_Text], c[ImGuiCol_FrameBg]},
      {"field hovered", c[ImGuiCol_Text], c[ImGuiCol_FrameBgHovered]},
      {"field active", c[ImGuiCol_Text], c[ImGuiCol_FrameBgActive]},
      {"list row selected", c[ImGuiCol_Text], over(c[ImGuiCol_Header], c[ImGuiCol_PopupBg])},
      {"list row hovered", c[ImGuiCol_Text], over(c[ImGuiCol_HeaderHovered], c[ImGuiCol_PopupBg])},
      {"list row pressed", c[ImGuiCol_Text], over(c[ImGuiCol_HeaderActive], c[ImGuiCol_PopupBg])},
      {"pop-up", c[ImGuiCol_Text], c[ImGuiCol_PopupBg]},
      {"panel", c[ImGuiCol_Text], c[ImGuiCol_ChildBg]},
      {"panel, quiet text", c[ImGuiCol_TextDisabled], c[ImGuiCol_ChildBg]},
      {"progress overlay on the fill", c[ImGuiCol_Text], c[ImGuiCol_PlotHistogram]},
      {"progress overlay off the fill", c[ImGuiCol_Text], c[ImGuiCol_FrameBg]},
      {"boss figures on the bar", ImVec4(1, 1, 1, 245 / 255.0f), palette::boss_bar},
  };
  // A palette is covered by the contrast pairs only if it is listed here; one added to the header
  // needs its own row.
  const struct {
    const char* name;
    ButtonPalette p;
  } palettes[] = {{"gold", palette::gold},
                  {"sidebar gold", palette::sidebar_gold},
                  {"blue", palette::blue},
                  {"game started", palette::game_started},
                  {"current tab", palette::tab_current},
                  {"other tab", palette::tab_other},
                  {"minimise", palette::minimise},
                  {"close", palette::close}};
  // Each palette yields three pairs with the same label colour, so the 8 palettes add 24 to the 15
  // pairs above, 39 in all.
  for (const auto& n : palettes) {
    out.push_back({std::string(n.name) + " button", n.p.text, n.p.normal});
    out.push_back({std::string(n.name) + " button hovered or focused", n.p.text, n.p.hovered});
    out.push_back({std::string(n.name) + " button pressed", n.p.text, n.p.active});
  }
  return out;
}

// Inclusive first and last code points in pairs, ended by a zero. The array is static because the
// atlas keeps the pointer and reads it when the glyphs are built, after this call has returned.
const unsigned short* varnholt_glyph_ranges() {
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0};
  return ranges;
}

void apply_varnholt_theme() {
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = ImVec2(14, 14);
  s.WindowRounding = 10;
  s.WindowBorderSize = 1;
  s.ChildRounding = 10;
  s.ChildBorderSize = 1;
  s.FramePadding = ImVec2(12, 8);
  s.FrameRounding = 8;
  s.FrameBorderSize = 1;
  s.ItemSpacing = ImVec2(10, 9);
  s.ScrollbarSize = 11;
  s.GrabRounding = 8;
  s.TabRounding = 8;
  struct Slot {
    ImGuiCol col;
    ImVec4 value;
  };
  const Slot slots[] = {
      {ImGuiCol_Text, {0.93f, 0.95f, 0.98f, 1.00f}},
      {ImGuiCol_TextDisabled, {0.55f, 0.62f, 0.72f, 1.00f}},
      {ImGuiCol_WindowBg, {0.035f, 0.045f, 0.075f, 1.00f}},
      {ImGuiCol_ChildBg, {0.055f, 0.072f, 0.115f, 0.88f}},
      // Opaque: a combo's list is read over whatever lies below it.
      {ImGuiCol_PopupBg, {0.055f, 0.072f, 0.115f, 1.00f}},
      {ImGuiCol_Border, {0.83f, 0.66f, 0.29f, 0.24f}},
      {ImGuiCol_FrameBg, {0.08f, 0.11f, 0.17f, 0.92f}},
      {ImGuiCol_FrameBgHovered, {0.12f, 0.16f, 0.25f, 0.95f}},
      {ImGuiCol_FrameBgActive, {0.16f, 0.21f, 0.32f, 1.00f}},
      {ImGuiCol_ScrollbarBg, {0.03f, 0.04f, 0.07f, 0.60f}},
      {ImGuiCol_ScrollbarGrab, {0.32f, 0.39f, 0.50f, 0.65f}},
      {ImGuiCol_ScrollbarGrabHovered, {0.83f, 0.66f, 0.29f, 0.72f}},
      {ImGuiCol_CheckMark, {0.98f, 0.80f, 0.25f, 1.00f}},
      {ImGuiCol_SliderGrab, {0.83f, 0.66f, 0.29f, 0.90f}},
      {ImGuiCol_SliderGrabActive, {0.98f, 0.84f, 0.36f, 1.00f}},
      {ImGuiCol_Button, {0.11f, 0.15f, 0.23f, 0.92f}},
      {ImGuiCol_ButtonHovered, {0.18f, 0.24f, 0.35f, 0.98f}},
      {ImGuiCol_ButtonActive, {0.83f, 0.66f, 0.29f, 0.35f}},
      {ImGuiCol_Header, {0.83f, 0.66f, 0.29f, 0.22f}},
      {ImGuiCol_HeaderHovered, {0.83f, 0.66f, 0.29f, 0.35f}},
      {ImGuiCol_HeaderActive, {0.83f, 0.66f, 0.29f, 0.48f}},
      // A deep teal: the light percentage drawn over the fill stays readable.
      {ImGuiCol_PlotHistogram, {0.09f, 0.45f, 0.41f, 1.00f}},
      // The account dialog: the launcher's own title strip and a dimmed
      // window behind it, not the library's blue.
      {ImGuiCol_TitleBg, {0.055f, 0.072f, 0.115f, 1.00f}},
      {ImGuiCol_TitleBgActive, {0.07f, 0.09f, 0.14f, 1.00f}},
      {ImGuiCol_ModalWindowDimBg, {0.01f, 0.02f, 0.04f, 0.72f}},
      // The keyboard focus frame, in the accent gold.
      {ImGuiCol_NavHighlight, {0.83f, 0.66f, 0.29f, 1.00f}},
  };
  // Only the listed slots are overwritten; every other colour keeps the value the style already
  // had.
  for (const auto& slot : slots) s.Colors[slot.col] = slot.value;
}

std::string resolve_font_file(const std::filesystem::path& assets_dir, const std::filesystem::path& relative,
                              const std::filesystem::path& system_path) {
  // With an error code the file checks do not throw: a path that cannot be examined counts as no
  // regular file, and the next candidate gets its turn.
  std::error_code ec;
  const std::filesystem::path candidate = assets_dir / relative;
  if (std::filesystem::is_regular_file(candidate, ec)) return path_to_utf8(candidate);
  if (!system_path.empty() && std::filesystem::is_regular_file(system_path, ec)) return path_to_utf8(system_path);
  return {};
}

namespace {

// Adds a font from a file read by the program itself (the GUI library's own
// file access takes narrow names, which on Windows are read in the ANSI code
// page and miss a folder named with letters outside it). The atlas owns the
// copy and frees it with its own allocator. Null when the file cannot be read.
ImFont* add_font_file(ImFontAtlas* atlas, const std::string& file_utf8, float size_pixels) {
  std::vector<uint8_t> bytes;
  // An empty file is treated like an unreadable one, so the atlas is not given a block of zero
  // bytes.
  if (!read_file_bytes(path_from_utf8(file_utf8), bytes, 64u << 20) || bytes.empty()) return nullptr;
  void* data = IM_ALLOC(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  ImFontConfig config;
  config.FontDataOwnedByAtlas = true;
  const std::string name = path_to_utf8(path_from_utf8(file_utf8).filename());
  std::snprintf(config.Name, sizeof(config.Name), "%s, %.0fpx", name.c_str(), size_pixels);
  return atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), size_pixels, &config,
                                     varnholt_glyph_ranges());
}

}  // namespace

LauncherFonts load_varnholt_fonts(ImGuiIO& io, const std::filesystem::path& assets_dir, float scale) {
  // Written as a negation so that NaN falls back to 1 too, along with zero and negative values.
  // The division below relies on it.
  if (!(scale > 0.0f)) scale = 1.0f;
  // Cancels the enlargement of the glyphs for the layout: at scale 2 the regular font is made at
  // 33 px and measured at 33 x 0.5 = 16.5.
  io.FontGlobalScale = 1.0f / scale;
  const std::filesystem::path fonts = "fonts";
  const std::string regular_file =
      resolve_font_file(assets_dir, fonts / "NotoSans-Regular.ttf", system_font_path(false));
  std::string bold_file = resolve_font_file(assets_dir, fonts / "NotoSans-Bold.ttf", system_font_path(true));
  // Without a bold file the regular one stands in, so headings still get their larger size.
  if (bold_file.empty()) bold_file = regular_file;
  LauncherFonts f;
  // With no file for the regular weight, ImGui's built-in font is used, enlarged by the same scale
  // as the others.
  if (regular_file.empty()) {
    ImFontConfig config;
    config.SizePixels = 13.0f * scale;
    f.regular = io.Fonts->AddFontDefault(&config);
  } else {
    f.regular = add_font_file(io.Fonts, regular_file, 16.5f * scale);
  }
  if (!bold_file.empty()) {
    f.bold = add_font_file(io.Fonts, bold_file, 17.5f * scale);
    f.heading = add_font_file(io.Fonts, bold_file, 30.0f * scale);
  } else {
    // Reached only when neither weight has a file, since an empty bold name was replaced by the
    // regular one above. All the roles then share the built-in font.
    f.bold = f.heading = f.regular;
  }
  f.body = f.regular;
  return f;
}

}  // namespace varnholt
