// Runs one update cycle against the server given as the first argument, in the
// folder this program lives in, then exits with 3 (a self-update exits with 0
// from inside the cycle). Used by the self-update tests.
#include <cstdio>

#include "core/launcher_backend.h"
#include "platform/command_line.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  auto args = varnholt::process_arguments(argc, argv);
  if (args.size() < 2) return 2;
  varnholt::BackendFolders f;
  f.base_dir = varnholt::get_exe_path().parent_path();
  f.assets_dir = f.base_dir / "launcher_assets";
  f.config_dir = f.base_dir / "userdata";
  varnholt::LauncherBackend backend(args[1], f, false);
  backend.run_update_cycle(false);
  return 3;
}
