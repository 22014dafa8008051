#include "platform/text.h"

#include <cstdint>

#include "platform/utf8.h"

namespace varnholt {

std::wstring to_wide(std::string_view utf8) {
  // wchar_t holds whole code points here; each invalid byte (overlong forms,
  // surrogates, truncation) becomes U+FFFD.
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  uint32_t cp = 0;
  while (i < utf8.size()) {
    if (next_utf8_code_point(utf8, i, cp)) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      out.push_back(L'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  for (wchar_t wc : wide) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  return out;
}

// Linux paths are byte strings; UTF-8 text is used as it is.
std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace varnholt
