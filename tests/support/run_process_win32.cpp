#include <windows.h>

#include "platform/command_line.h"
#include "platform/text.h"
#include "support/helpers.h"

namespace varnholt::test {

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd) {
  std::vector<CommandArg> all{{path_to_utf8(program), true}};
  for (const auto& a : args) all.push_back({a, true});
  std::wstring line = to_wide(build_windows_command_line(all));
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace varnholt::test
