// Runs one update cycle against the server given as the first argument (in
// Steam mode when "--steam" follows it), in the folder this program lives in,
// then exits with 3 (a self-update exits with 0 from inside the cycle). Used
// by the self-update tests. With "--print-exe-path" it prints the path it
// finds for itself instead. "--trust FILE" names a PEM public key the
// launcher then trusts, as one built with it would. It starts as the
// launcher does (a trial settled, the kept launcher put back after a failed
// one); with "--write-status" it writes the cycle's last status text to
// "cycle_status.txt" beside itself. "--stop-at STEP" ends it (code 9) at that step of a self-update's
// hand-over; "--trial-window-ms N" is the health window of a new launcher.
// Each start notes its process first (see support/launcher_pids.h).
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/launcher_backend.h"
#include "core/update/self_update_trial.h"
#include "platform/process.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/launcher_pids.h"

namespace {
std::string g_stop_at;
void stop_here(const char* step) {
  if (g_stop_at == step) varnholt::end_process_now(9);
}
}  // namespace

int main(int argc, char** argv) {
  auto args = varnholt::process_arguments(argc, argv);
  if (args.size() < 2) return 2;
  if (args[1] == "--print-exe-path") {
    std::fputs(varnholt::path_to_utf8(varnholt::get_exe_path()).c_str(), stdout);
    return 0;
  }
  const auto exe = varnholt::get_exe_path();
  varnholt::test::note_this_launcher(exe.parent_path());
  const varnholt::TrialStart trial = varnholt::settle_launcher_at_start(exe, varnholt::restart_arguments(args));
  if (trial.leave) return 0;
  if (trial.on_trial) varnholt::commit_launcher_trial(exe);
  varnholt::BackendFolders f;
  f.base_dir = varnholt::get_exe_path().parent_path();
  f.assets_dir = f.base_dir / "launcher_assets";
  f.config_dir = f.base_dir / "userdata";
  bool steam = false;
  std::string trusted_key;
  bool write_status = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--steam") steam = true;
    if (args[i] == "--trust" && i + 1 < args.size()) trusted_key = args[++i];
    if (args[i] == "--write-status") write_status = true;
    if (args[i] == "--stop-at" && i + 1 < args.size()) g_stop_at = args[++i];
    if (args[i] == "--trial-window-ms" && i + 1 < args.size()) {
      varnholt::set_trial_health_window(std::chrono::milliseconds(std::stoi(args[++i])));
    }
  }
  varnholt::LauncherBackend backend(args[1], f, steam);
  if (!trusted_key.empty()) {
    std::ifstream pem(std::filesystem::u8path(trusted_key), std::ios::binary);
    backend.trust = varnholt::trust_anchor_from_pems(
        {std::string((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>())});
  }
  if (!g_stop_at.empty()) varnholt::set_hand_over_step_hook(stop_here);
  backend.run_update_cycle(false);
  if (write_status) {
    std::ofstream(f.base_dir / "cycle_status.txt", std::ios::binary) << backend.get_snapshot().status_text;
  }
  return 3;
}
