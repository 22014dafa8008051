/*
 * Finds the executable through the /proc/self/exe link and the settings root through environment
 * variables, without creating or checking any folder.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace varnholt {

std::filesystem::path get_exe_path() {
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts silently, so a result of 4096 bytes may be incomplete and counts as failure;
  // 4095 is the longest path accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }
  buffer.resize(static_cast<size_t>(n));
  return std::filesystem::path(buffer);
}

std::optional<std::filesystem::path> per_user_settings_root() {
  // Only absolute values count, as the base-directory rules ask.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace varnholt
