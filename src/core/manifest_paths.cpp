/*
 * Checks the form of a manifest's path text and maps such a path to a location on disk, without
 * touching the file system.
 */
#include "core/manifest_paths.h"

#include "platform/text.h"

namespace varnholt {

bool manifest_path_is_safe(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    // Whole components are compared, so "a/../b" is refused while "a..b" passes.
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return !std::filesystem::path(path_from_utf8(path)).is_absolute();
}

std::filesystem::path manifest_destination(const std::filesystem::path& base_dir, const std::string& path) {
  std::string normal = path;
  for (char& c : normal) {
    // Needed where the platform treats a backslash as an ordinary filename character.
    if (c == '\\') c = '/';
  }
  return base_dir / path_from_utf8(normal).lexically_normal();
}

}  // namespace varnholt
