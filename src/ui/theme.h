#pragma once
#include <filesystem>
#include <string>

struct ImFont;
struct ImGuiIO;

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

// Glyph ranges shared by every font: Latin-1, Latin Extended-A (the
// Lithuanian letters) and General Punctuation.
const unsigned short* varnholt_glyph_ranges();

void apply_varnholt_theme();

// assets_dir / relative when that is a regular file, else `system_path` when
// that is one, else empty; as UTF-8 for the font atlas.
std::string resolve_font_file(const std::filesystem::path& assets_dir, const std::filesystem::path& relative,
                              const std::filesystem::path& system_path);

LauncherFonts load_varnholt_fonts(ImGuiIO& io, const std::filesystem::path& assets_dir);

}  // namespace varnholt
