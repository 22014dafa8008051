// Linux entry point. Until the window lands the launcher runs its background
// work (update cycle, world feed) and ends cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <memory>

#include "core/launcher_backend.h"
#include "core/options.h"
#include "platform/command_line.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  using namespace varnholt;
  const StartupOptions opts = parse_startup_options(process_arguments(argc, argv));
  if (opts.cleanup_old) cleanup_old_executable(get_exe_path());

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // worker threads inherit the mask

  auto backend = std::make_unique<LauncherBackend>(opts.server_override, opts.bundle_dir, opts.steam_mode);
  backend->start_background();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  backend.reset();  // stops and joins the worker threads
  return 0;
}
