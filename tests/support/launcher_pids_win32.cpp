#include <windows.h>

#include "support/launcher_pids_platform.h"

namespace varnholt::test {

namespace {

uint64_t start_time_of(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

uint64_t this_process_id() { return GetCurrentProcessId(); }

uint64_t process_start_time(uint64_t id) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (!h) return 0;
  const uint64_t start = start_time_of(h);
  CloseHandle(h);
  return start;
}

bool process_running(uint64_t id, uint64_t start_time) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (!h) return false;  // no such process (any more)
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT && start_time_of(h) == start_time;
  CloseHandle(h);
  return running;
}

}  // namespace varnholt::test
