/*
 * Converts text between UTF-8 and Windows' UTF-16 with paired calls, the first measuring and the
 * second filling, and builds the path conversions on the same two functions.
 */
#include "platform/text.h"

#include <windows.h>

namespace varnholt {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means n counts no terminator, so the string gets exactly n units. A count
  // of 0 is a failure and gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n < 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(to_wide(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

}  // namespace varnholt
