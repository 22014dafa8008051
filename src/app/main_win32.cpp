// Windows entry point. Until the window lands the launcher runs its background
// work (update cycle, world feed) and ends cleanly on Ctrl+C or Ctrl+Break.
#include <windows.h>

#include <memory>

#include "core/launcher_backend.h"
#include "core/options.h"
#include "platform/command_line.h"
#include "platform/paths.h"

extern "C" {
__declspec(dllexport) DWORD NvOptimusEnablement = 1;
__declspec(dllexport) int AmdPowerXpressRequestHighPerformance = 1;
}

namespace {
HANDLE g_stop_event = nullptr;
BOOL WINAPI on_console_event(DWORD) {
  SetEvent(g_stop_event);
  return TRUE;
}
}  // namespace

int wmain() {
  using namespace varnholt;
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const StartupOptions opts = parse_startup_options(process_arguments(0, nullptr));
  if (opts.cleanup_old) cleanup_old_executable(get_exe_path());
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  auto backend = std::make_unique<LauncherBackend>(opts.server_override, opts.bundle_dir, opts.steam_mode);
  backend->start_background();
  WaitForSingleObject(g_stop_event, INFINITE);
  backend.reset();
  CloseHandle(g_stop_event);
  return 0;
}
