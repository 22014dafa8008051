#include <windows.h>

#include "platform/command_line.h"
#include "platform/text.h"
#include "support/helpers.h"

namespace varnholt::test {

namespace {

HANDLE start_in(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd) {
  std::vector<CommandArg> all{{path_to_utf8(program), true}};
  for (const auto& a : args) all.push_back({a, true});
  std::wstring line = to_wide(build_windows_command_line(all));
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

bool ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd) {
  HANDLE h = start_in(program, args, cwd);
  handle_ = reinterpret_cast<intptr_t>(h);
  return h != nullptr;
}

void ChildProcess::kill_hard() {
  if (!handle_) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(h, 9);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  handle_ = 0;
}

ChildProcess::~ChildProcess() { kill_hard(); }

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd) {
  HANDLE process = start_in(program, args, cwd);
  if (!process) return -1;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace varnholt::test
