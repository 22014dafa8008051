/*
 * Keeps one version name in a small text file. Loading and storing apply the same check, so a
 * damaged file reads as no version.
 */
#include "core/installed_release.h"

#include <vector>

#include "platform/files.h"
#include "platform/read_file.h"

namespace varnholt {

namespace {

constexpr const char* kFileName = "installed_version.txt";

bool plain_version(const std::string& v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string load_installed_version(const std::filesystem::path& config_dir) {
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(config_dir / kFileName, bytes, 64)) return {};
  std::string v(bytes.begin(), bytes.end());
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return plain_version(v) ? v : std::string();
}

bool store_installed_version(const std::filesystem::path& config_dir, const std::string& version) {
  if (!plain_version(version)) return false;
  // An unchanged version is not written again. The comparison works because loading strips the
  // line feed added below; an invalid file loads as empty, which cannot equal a checked version,
  // so it is replaced.
  if (load_installed_version(config_dir) == version) return true;
  return write_file_atomically(config_dir / kFileName, version + "\n", true);
}

}  // namespace varnholt
