// Stand-in for the launcher's start: reads its own command line the way the
// launcher does, builds the backend from the options, and writes the server
// address it got to "server.txt" inside the bundle folder it got. A folder
// name mangled on the way would put the file somewhere else, or nowhere.
#include <fstream>

#include "core/launcher_backend.h"
#include "core/options.h"
#include "platform/command_line.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  const varnholt::StartupOptions o = varnholt::parse_startup_options(varnholt::process_arguments(argc, argv));
  varnholt::BackendFolders f;
  f.base_dir = varnholt::get_exe_path().parent_path();
  f.config_dir = o.bundle_dir / "config";
  f.bundle_dir = o.bundle_dir;
  varnholt::LauncherBackend backend(o.server_override, f, o.steam_mode);
  std::ofstream out(backend.bundle_dir / "server.txt", std::ios::binary);
  out << backend.get_settings().server_url;
  return out ? 0 : 1;
}
