#pragma once
#include <filesystem>
#include <optional>

namespace varnholt {

// Full path of the running executable, however long; the current working
// directory when the platform cannot tell.
std::filesystem::path get_exe_path();

// The per-user folder under which the launcher keeps its configuration folder
// ("Varnholt" is appended by the caller): the local application data folder on
// Windows, $XDG_CONFIG_HOME (else $HOME/.config) on Linux. Empty when unknown.
std::optional<std::filesystem::path> per_user_settings_root();

}  // namespace varnholt
