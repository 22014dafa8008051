/*
 * Converts the host to UTF-16, runs IdnToAscii on it with a fixed buffer of 256 units and narrows
 * the result to bytes; an empty host is refused first.
 */
#include "net/idn.h"

#include <windows.h>

#include "platform/text.h"

namespace varnholt {

bool host_to_ascii(std::string_view host, std::string& out) {
  const std::wstring wide = to_wide(host);
  if (wide.empty()) return false;
  wchar_t ascii[256];
  // The input length is given explicitly, so no terminating null is converted and `n` counts only
  // host characters.
  const int n = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ascii, 256);
  if (n <= 0) return false;
  out.clear();
  for (int i = 0; i < n; ++i) {
    if (ascii[i] > 0x7F) return false;
    out.push_back(static_cast<char>(ascii[i]));
  }
  return true;
}

}  // namespace varnholt
