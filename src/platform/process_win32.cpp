#include "platform/process.h"

#include <windows.h>

#include "platform/text.h"

namespace varnholt {

bool start_detached_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                            const std::filesystem::path& working_dir) {
  std::vector<CommandArg> all;
  all.push_back({path_to_utf8(program), true});
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = to_wide(build_windows_command_line(all));
  line.push_back(L'\0');  // CreateProcessW wants a writable, terminated buffer
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring cwd = working_dir.native();
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void end_process_now(int code) { ExitProcess(static_cast<UINT>(code)); }

bool make_executable(const std::filesystem::path&, bool) { return true; }

}  // namespace varnholt
