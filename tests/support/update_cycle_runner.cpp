// Runs one update cycle against the server given as the first argument (in
// Steam mode when "--steam" follows it), in the folder this program lives in,
// then exits with 3 (a self-update exits with 0 from inside the cycle). Used
// by the self-update tests. With "--print-exe-path" it prints the path it
// finds for itself instead. "--trust FILE" names a PEM public key the
// launcher then trusts, as one built with it would.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/launcher_backend.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  auto args = varnholt::process_arguments(argc, argv);
  if (args.size() < 2) return 2;
  if (args[1] == "--print-exe-path") {
    std::fputs(varnholt::path_to_utf8(varnholt::get_exe_path()).c_str(), stdout);
    return 0;
  }
  varnholt::BackendFolders f;
  f.base_dir = varnholt::get_exe_path().parent_path();
  f.assets_dir = f.base_dir / "launcher_assets";
  f.config_dir = f.base_dir / "userdata";
  bool steam = false;
  std::string trusted_key;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--steam") steam = true;
    if (args[i] == "--trust" && i + 1 < args.size()) trusted_key = args[++i];
  }
  varnholt::LauncherBackend backend(args[1], f, steam);
  if (!trusted_key.empty()) {
    std::ifstream pem(std::filesystem::u8path(trusted_key), std::ios::binary);
    backend.trust = varnholt::trust_anchor_from_pems(
        {std::string((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>())});
  }
  backend.run_update_cycle(false);
  return 3;
}
