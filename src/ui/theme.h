#pragma once
#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnholt {

struct LauncherFonts {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* heading = nullptr;
  ImFont* body = nullptr;
};

// Pushes `font` for its scope when it is loaded; a missing font leaves the
// current one in place.
class FontScope {
 public:
  explicit FontScope(ImFont* font);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  bool pushed_;
};

// The colours of a button in each of its states, and of its label. A button
// drawn with its own colours always sets all four, so no state falls back to
// a theme colour chosen for another label colour.
struct ButtonPalette {
  ImVec4 normal, hovered, active, text;
};

namespace palette {
// Gold with dark text: the call-to-action, the dialog's submit, the save.
inline constexpr ButtonPalette gold{{0.84f, 0.65f, 0.22f, 1.0f}, {0.98f, 0.78f, 0.30f, 1.0f},
                                    {0.72f, 0.55f, 0.17f, 1.0f}, {0.05f, 0.06f, 0.09f, 1.0f}};
// The sidebar's sign-in button.
inline constexpr ButtonPalette sidebar_gold{{0.76f, 0.56f, 0.18f, 0.92f}, {0.92f, 0.70f, 0.24f, 1.0f},
                                            {0.70f, 0.52f, 0.16f, 1.0f}, {0.05f, 0.06f, 0.09f, 1.0f}};
// Blue with light text: the call-to-action while updating or to repair
// (hovered goes deeper, not lighter, so the light label stays readable).
inline constexpr ButtonPalette blue{{0.18f, 0.46f, 0.65f, 0.95f}, {0.15f, 0.40f, 0.58f, 1.0f},
                                    {0.13f, 0.36f, 0.52f, 1.0f}, {0.95f, 0.97f, 1.0f, 1.0f}};
// The call-to-action while the game runs: one colour, it does not react.
inline constexpr ButtonPalette game_started{{0.13f, 0.36f, 0.28f, 0.95f}, {0.13f, 0.36f, 0.28f, 0.95f},
                                            {0.13f, 0.36f, 0.28f, 0.95f}, {0.95f, 0.97f, 1.0f, 1.0f}};
// Sidebar tab buttons: the current tab and the others.
inline constexpr ButtonPalette tab_current{{0.83f, 0.66f, 0.29f, 0.24f}, {0.83f, 0.66f, 0.29f, 0.34f},
                                           {0.83f, 0.66f, 0.29f, 0.40f}, {0.99f, 0.88f, 0.48f, 1.0f}};
inline constexpr ButtonPalette tab_other{{0.09f, 0.12f, 0.19f, 0.65f}, {0.83f, 0.66f, 0.29f, 0.34f},
                                         {0.83f, 0.66f, 0.29f, 0.40f}, {0.82f, 0.86f, 0.92f, 1.0f}};
// The title bar's minimise and close buttons.
inline constexpr ButtonPalette minimise{{0.11f, 0.14f, 0.21f, 0.70f}, {0.18f, 0.24f, 0.35f, 0.98f},
                                        {0.83f, 0.66f, 0.29f, 0.35f}, {0.93f, 0.95f, 0.98f, 1.0f}};
inline constexpr ButtonPalette close{{0.45f, 0.12f, 0.14f, 0.85f}, {0.75f, 0.16f, 0.20f, 1.0f},
                                     {0.58f, 0.12f, 0.15f, 1.0f}, {0.93f, 0.95f, 0.98f, 1.0f}};
// The world boss's health bar (its figures are drawn over it in white).
inline constexpr ImVec4 boss_bar{0.70f, 0.16f, 0.19f, 1.0f};
}  // namespace palette

// Pushes a palette's four colours for its scope.
class ButtonColors {
 public:
  explicit ButtonColors(const ButtonPalette& p);
  ~ButtonColors();
  ButtonColors(const ButtonColors&) = delete;
  ButtonColors& operator=(const ButtonColors&) = delete;
};

// A label colour over a fill, for the contrast rule: every state of every
// control shows its label at 4.5:1 or more.
struct ColourPair {
  std::string what;
  ImVec4 text;
  ImVec4 fill;
};
// Every label-over-fill pair the launcher draws with the current style and
// the palettes above: the theme's buttons, fields, list rows and bars in each
// state, and each palette in each state.
std::vector<ColourPair> themed_colour_pairs();
// The contrast ratio of `text` over `fill`, each composited over the window
// background where it is not opaque (1 to 21).
float contrast_ratio(const ImVec4& text, const ImVec4& fill);

// Glyph ranges shared by every font: Latin-1, Latin Extended-A (the
// Lithuanian letters) and General Punctuation.
const unsigned short* varnholt_glyph_ranges();

void apply_varnholt_theme();

// assets_dir / relative when that is a regular file, else `system_path` when
// that is one, else empty; as UTF-8 for the font atlas.
std::string resolve_font_file(const std::filesystem::path& assets_dir, const std::filesystem::path& relative,
                              const std::filesystem::path& system_path);

// `scale`: the window's drawing scale (see window_fit.h). The glyphs are made
// at the size they take on the screen and the sizes the layout sees stay
// 16.5, 17.5 and 30 px, so text is sharp at every scale.
LauncherFonts load_varnholt_fonts(ImGuiIO& io, const std::filesystem::path& assets_dir, float scale = 1.0f);

}  // namespace varnholt
