/*
 * Picks one of two fixed font paths without checking that the file exists.
 */
#include "platform/system_fonts.h"

namespace varnholt {

std::filesystem::path system_font_path(bool bold) {
  return bold ? "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
              : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

}  // namespace varnholt
