/*
 * Launches programs with CreateProcessW and keeps the process handle of each successful start in a
 * mutex-guarded list. running_child_count polls that list and drops the programs that have ended,
 * so the list shrinks only when it is called.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/text.h"

namespace varnholt {

namespace {
std::mutex g_children_mutex;
std::vector<HANDLE> g_children;
}  // namespace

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
  // With no application name given, Windows takes the program from the first token of the line, so
  // a path with spaces depends on its quotes.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  // The process handle is kept only to tell whether the program still runs.
  std::lock_guard<std::mutex> lock(g_children_mutex);
  g_children.push_back(pi.hProcess);
  return true;
}

int running_child_count() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto ended = [](HANDLE h) {
    // A zero timeout polls without blocking. Closing here works because remove_if tests each
    // handle exactly once: with three handles and one ended, one is closed and 2 is returned.
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  };
  g_children.erase(std::remove_if(g_children.begin(), g_children.end(), ended), g_children.end());
  return static_cast<int>(g_children.size());
}

void end_process_now(int code) { ExitProcess(static_cast<UINT>(code)); }

bool make_executable(const std::filesystem::path&, bool) { return true; }

}  // namespace varnholt
