#pragma once
#include <filesystem>
#include <vector>

#include "core/records.h"
#include "platform/command_line.h"

namespace varnholt {

// The game client's arguments after its own path, in order: --server, --bundle,
// --preset (quoted values), --fps, --width, --height, --fullscreen, --show-fps
// (bare numbers), then --token and --rsn (quoted) when they are not empty.
std::vector<CommandArg> game_client_arguments(const LauncherSettings& settings,
                                              const std::filesystem::path& bundle_dir);

}  // namespace varnholt
