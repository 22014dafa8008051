// The program the Windows shortcuts start: it is never replaced by a
// self-update, so the shortcuts always lead somewhere. It puts a launcher back
// under "VarnholtLauncher.exe" when a self-update was cut off between its two
// moves (the running launcher can only be moved, not replaced, on Windows),
// then starts the launcher with its own arguments and ends.
#include <windows.h>

#include <string>
#include <vector>

#include "core/update/self_update_trial.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace varnholt;
  const std::vector<std::string> args = process_arguments(0, nullptr);
  const std::filesystem::path exe = get_exe_path().parent_path() / L"VarnholtLauncher.exe";
  repair_launcher_name(exe);
  std::vector<CommandArg> pass;
  for (size_t i = 1; i < args.size(); ++i) pass.push_back(CommandArg{args[i], true});
  return start_detached_process(exe, pass, {}) ? 0 : 1;
}
