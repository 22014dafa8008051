#pragma once
#include <filesystem>

namespace varnholt {

// The system font used when the launcher's assets hold none: Segoe UI on
// Windows, DejaVu Sans on Linux.
std::filesystem::path system_font_path(bool bold);

}  // namespace varnholt
