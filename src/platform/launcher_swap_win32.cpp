#include "platform/launcher_swap.h"

#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace varnholt {

bool swap_launcher_files(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                         const std::filesystem::path& old_exe, const SwapStep& step) {
  std::error_code ec;
  std::filesystem::remove(old_exe, ec);
  // The running file can only be moved. Between the two moves nothing has
  // the launcher's name; the starter the shortcuts lead to puts one back.
  if (!replace_file(exe, old_exe)) return false;
  if (step) step("kept");
  if (!replace_file(new_exe, exe)) {
    replace_file(old_exe, exe);
    return false;
  }
  if (step) step("replaced");
  return true;
}

bool restore_launcher_file(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                           const std::filesystem::path& aside) {
  if (replace_file(old_exe, exe)) return true;
  // A launcher running under the name (the one that failed, putting the
  // previous one back itself) moves out of the way first.
  if (!replace_file(exe, aside)) return false;
  if (replace_file(old_exe, exe)) return true;
  replace_file(aside, exe);
  return false;
}

bool start_watched_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                           WatchedProcess& out) {
  std::vector<CommandArg> all;
  all.push_back({path_to_utf8(program), true});
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = to_wide(build_windows_command_line(all));
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  out.handle = reinterpret_cast<intptr_t>(pi.hProcess);
  return true;
}

bool watched_process_ended(WatchedProcess& p) {
  if (p.handle == 0) return true;
  HANDLE h = reinterpret_cast<HANDLE>(p.handle);
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
  CloseHandle(h);
  p.handle = 0;
  return true;
}

void kill_watched_process(WatchedProcess& p) {
  if (p.handle == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(p.handle);
  TerminateProcess(h, 1);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  p.handle = 0;
}

void let_go_of_process(WatchedProcess& p) {
  if (p.handle != 0) CloseHandle(reinterpret_cast<HANDLE>(p.handle));
  p.handle = 0;
}

}  // namespace varnholt
