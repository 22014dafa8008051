/*
 * Turns the argument list into start-up options by exact matching, and names and removes the
 * executable left by a self-update.
 */
#include "core/options.h"

#include <chrono>
#include <thread>

#include "platform/text.h"

namespace varnholt {

std::string get_cli_arg(const std::vector<std::string>& args, std::string_view name) {
  // Stops one short of the end, because the last argument has no value after it. The first match
  // wins.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

bool has_cli_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == flag) return true;
  }
  return false;
}

StartupOptions parse_startup_options(const std::vector<std::string>& args) {
  StartupOptions o;
  o.cleanup_old = args.size() > 1 && has_cli_flag(args, "--cleanup-old");
  o.server_override = get_cli_arg(args, "--server");
  o.bundle_dir = path_from_utf8(get_cli_arg(args, "--bundle"));
  o.capture_dir = get_cli_arg(args, "--capture-dir");
  o.steam_mode = has_cli_flag(args, "--steam");
  return o;
}

std::filesystem::path old_exe_path(const std::filesystem::path& exe_path) {
  std::filesystem::path p = exe_path;
  // `+=` adds no separator, so "app.exe" becomes "app.exe.old.exe".
  p += ".old.exe";
  return p;
}

void cleanup_old_executable(const std::filesystem::path& exe_path) {
  // Blocks the calling thread, giving the previous process time to exit and release its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  std::error_code ec;
  std::filesystem::remove(old_exe_path(exe_path), ec);
}

}  // namespace varnholt
