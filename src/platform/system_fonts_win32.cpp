/*
 * Chooses between two fixed font paths by weight, without checking either.
 */
#include "platform/system_fonts.h"

namespace varnholt {

std::filesystem::path system_font_path(bool bold) {
  return bold ? L"C:\\Windows\\Fonts\\segoeuib.ttf" : L"C:\\Windows\\Fonts\\segoeui.ttf";
}

}  // namespace varnholt
