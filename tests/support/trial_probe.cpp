// Stand-in for a new launcher on trial. It behaves as "probe_mode.txt" beside
// it says (read at every start, so a test can change it between starts):
//   healthy (or no file)  starts as the launcher does, commits, records its
//                         arguments in "received_args.txt" (as the recording
//                         client does), exits 0
//   exit                  exits at once with 1, before any of the launcher's
//                         own code runs (a missing library, a bad build)
//   crash                 starts as the launcher does, then aborts before it
//                         commits (after its window would have drawn)
//   kill                  the same, ended at once as a kill would end it
//   hang                  the same, then never commits and never ends
// Every start that gets past "exit" adds a line to "probe_starts.txt". Each
// start notes its process first (see support/launcher_pids.h).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/update/self_update_trial.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/launcher_pids.h"

int main(int argc, char** argv) {
  using namespace varnholt;
  const auto args = process_arguments(argc, argv);
  const auto exe = get_exe_path();
  const auto dir = exe.parent_path();
  varnholt::test::note_this_launcher(dir);
  std::string mode = "healthy";
  {
    std::ifstream f(dir / "probe_mode.txt", std::ios::binary);
    if (f) f >> mode;
  }
  if (mode == "exit") return 1;
  const TrialStart trial = settle_launcher_at_start(exe, restart_arguments(args));
  if (trial.leave) return 0;
  std::ofstream(dir / "probe_starts.txt", std::ios::binary | std::ios::app) << (trial.on_trial ? "trial\n" : "plain\n");
  if (mode == "crash") std::abort();
  if (mode == "kill") end_process_now(137);
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  TrialGate gate(exe, trial.on_trial);
  gate.update(true, true);
  // A launcher stays open after its commit: long enough here for the kept
  // previous launcher to go once the one that handed over has ended.
  auto kept = exe;
  kept += ".old.exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (trial.on_trial && std::filesystem::exists(kept, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::ofstream f(dir / "received_args.txt.tmp", std::ios::binary);
    f << args.size() << "\n";
    for (size_t i = 1; i < args.size(); ++i) f << args[i] << "\n";
  }
  std::filesystem::rename(dir / "received_args.txt.tmp", dir / "received_args.txt", ec);
  return 0;
}
