#pragma once
// Start-up option rules. `args` is the process's argument list in UTF-8 with
// the program path at position 0 (see platform/command_line.h).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

// The value after the first argument at positions 1..size-2 that equals
// `name` exactly (case-sensitive, no prefixes, no name=value); "" when absent.
std::string get_cli_arg(const std::vector<std::string>& args, std::string_view name);

// True when any argument at positions 1..size-1 equals `flag` exactly.
bool has_cli_flag(const std::vector<std::string>& args, std::string_view flag);

struct StartupOptions {
  std::string server_override;
  std::filesystem::path bundle_dir;
  std::string capture_dir;
  bool steam_mode = false;
  bool cleanup_old = false;
};

StartupOptions parse_startup_options(const std::vector<std::string>& args);

// `exe_path` with ".old.exe" appended to its whole name.
std::filesystem::path old_exe_path(const std::filesystem::path& exe_path);

// Finishes a self-update: waits 450 ms and removes the previous executable,
// ignoring every error (a missing or still locked file is left alone).
void cleanup_old_executable(const std::filesystem::path& exe_path);

}  // namespace varnholt
