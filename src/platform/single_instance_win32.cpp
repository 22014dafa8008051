#include "platform/single_instance.h"

#include <windows.h>

#include <string>
#include <thread>

namespace varnholt {

namespace {

// Named objects of the session, one pair per launcher folder: the folder's
// full path, case folded, hashed (a name may not hold a backslash).
std::wstring object_name(const wchar_t* kind, const std::filesystem::path& folder) {
  std::error_code ec;
  std::wstring path = std::filesystem::weakly_canonical(folder, ec).wstring();
  if (ec || path.empty()) path = folder.wstring();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (!path.empty()) CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  uint64_t h = 1469598103934665603ull;
  for (wchar_t c : path) {
    h ^= static_cast<uint16_t>(c == L'/' ? L'\\' : c);
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  hex[16] = 0;
  return std::wstring(L"Local\\VarnholtLauncher") + kind + L"-" + hex;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (signal_ != -1) CloseHandle(reinterpret_cast<HANDLE>(signal_));
  if (lock_ != -1) {
    ReleaseMutex(reinterpret_cast<HANDLE>(lock_));
    CloseHandle(reinterpret_cast<HANDLE>(lock_));
  }
}

bool SingleInstance::acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait, bool ask_front) {
  const std::wstring mutex_name = object_name(L"", folder), event_name = object_name(L"Raise", folder);
  HANDLE m = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (!m) return true;  // no lock can be made here
  // Owned by whoever waits on it first; abandoned by a launcher that died.
  DWORD got = WaitForSingleObject(m, static_cast<DWORD>(wait.count()));
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
    lock_ = reinterpret_cast<intptr_t>(m);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, event_name.c_str());
    if (e) {
      ResetEvent(e);
      signal_ = reinterpret_cast<intptr_t>(e);
    }
    return true;
  }
  CloseHandle(m);
  if (!ask_front) return false;
  if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str())) {
    AllowSetForegroundWindow(ASFW_ANY);  // this start has the foreground: pass it on
    SetEvent(e);
    CloseHandle(e);
  }
  return false;
}

bool SingleInstance::raise_requested() {
  return signal_ != -1 && WaitForSingleObject(reinterpret_cast<HANDLE>(signal_), 0) == WAIT_OBJECT_0;
}

}  // namespace varnholt
