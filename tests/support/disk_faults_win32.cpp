/*
 * Holds a file exclusively through a Win32 handle until destruction; every volume mount is refused
 * here.
 */
#include "support/disk_faults.h"

#include <windows.h>

namespace varnholt::test {

SmallVolume::~SmallVolume() = default;
bool SmallVolume::mount(const std::filesystem::path&, uint64_t) { return false; }
bool SmallVolume::make_read_only() { return false; }

ExclusiveHold::~ExclusiveHold() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool ExclusiveHold::hold(const std::filesystem::path& file) {
  // Share mode 0 makes other opens of the file fail while this handle lives.
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = h;
  return true;
}

}  // namespace varnholt::test
