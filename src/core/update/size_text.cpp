#include "core/update/size_text.h"

#include <cstdio>

namespace varnholt {

std::string size_text(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The unit is chosen after rounding, so that 1023,96 MB reads "1,0 GB".
  while (unit + 1 < sizeof kUnits / sizeof *kUnits && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string out(text);
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out + " " + kUnits[unit];
}

}  // namespace varnholt
