#pragma once
// The asset version of the release whose files an update cycle last found
// complete, kept in "installed_version.txt" in the configuration folder, so
// a start without the server still names the release that is installed
// instead of the built-in default.
#include <filesystem>
#include <string>

namespace varnholt {

// Empty when there is none or the file does not hold a plain version name
// (at most 32 letters, digits, '.', '-' or '_').
std::string load_installed_version(const std::filesystem::path& config_dir);
bool store_installed_version(const std::filesystem::path& config_dir, const std::string& version);

}  // namespace varnholt
