/*
 * Answers the same questions through Win32 calls, with the thread's last error deciding the kind
 * of a failure.
 */
#include "platform/disk.h"

#include <windows.h>

namespace varnholt {

bool free_disk_space(const std::filesystem::path& dir, uint64_t& bytes) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(dir.wstring().c_str(), &available, nullptr, nullptr)) return false;
  bytes = available.QuadPart;
  return true;
}

FileFault last_file_fault() {
  switch (GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileFault::no_space;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return FileFault::not_writable;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileFault::in_use;
    default:
      return FileFault::other;
  }
}

bool file_held_open(const std::filesystem::path& path) {
  // Asks for DELETE access while sharing everything, so a handle that does not share deletion
  // makes the open fail. The flags open a link itself rather than its target, and allow folders.
  HANDLE h = CreateFileW(path.wstring().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  // Other failures, such as a missing file, do not count as held open.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace varnholt
