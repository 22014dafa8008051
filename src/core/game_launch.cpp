/*
 * Starts the game client as a detached process, with arguments built from the launcher's settings.
 * launch_game_client() checks that the executable exists, makes it executable and then starts it;
 * when it returns false, the reason is in error_out if the caller passed one.
 */
#include "core/game_launch.h"

#include "core/launcher_backend.h"
#include "platform/process.h"
#include "platform/text.h"

namespace varnholt {

std::vector<CommandArg> game_client_arguments(const LauncherSettings& s, const std::filesystem::path& bundle_dir) {
  int width = 1440, height = 900, fullscreen = 0;
  // Mode 3 keeps the 1440 by 900 numbers beside the fullscreen flag; 0 and unknown values fall
  // back to a window of that size.
  switch (s.display_mode) {
    case 1: width = 1600; height = 900; break;
    case 2: width = 1280; height = 720; break;
    case 3: fullscreen = 1; break;
    default: break;
  }
  std::vector<CommandArg> args = {
      {"--server", false},     {s.server_url, true},
      {"--bundle", false},     {path_to_utf8(bundle_dir), true},
      {"--preset", false},     {s.graphics_preset, true},
      {"--fps", false},        {std::to_string(s.fps_cap), false},
      {"--width", false},      {std::to_string(width), false},
      {"--height", false},     {std::to_string(height), false},
      {"--fullscreen", false}, {std::to_string(fullscreen), false},
      {"--show-fps", false},   {s.show_fps_hud ? "1" : "0", false},
  };
  if (!s.auth_token.empty()) {
    args.push_back({"--token", false});
    args.push_back({s.auth_token, true});
  }
  if (!s.rsn.empty()) {
    args.push_back({"--rsn", false});
    args.push_back({s.rsn, true});
  }
  return args;
}

bool LauncherBackend::launch_game_client(std::string* error_out) {
  // A copy taken under the lock: the arguments come from one consistent state, and the mutex is
  // not held while the process starts.
  const LauncherSettings s = get_settings();
  const std::filesystem::path exe = base_dir / "VarnholtClient.exe";
  std::error_code ec;
  // With ec a file system error gives false instead of an exception, so it is reported as a
  // missing file.
  if (!std::filesystem::is_regular_file(exe, ec)) {
    if (error_out) *error_out = "VarnholtClient.exe nerastas.";
    return false;
  }
  // A client that arrived through the manifest has no execute bit yet.
  make_executable(exe, false);
  if (!start_detached_process(exe, game_client_arguments(s, game_bundle_dir()), base_dir)) {
    if (error_out) *error_out = "Nepavyko paleisti VarnholtClient.exe";
    return false;
  }
  return true;
}

}  // namespace varnholt
