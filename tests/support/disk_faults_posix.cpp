/*
 * Mounts a tmpfs of limited size at a test folder and can turn it read-only; holding a file
 * exclusively is refused here.
 */
#include "support/disk_faults.h"

#include <sys/mount.h>

#include <string>

namespace varnholt::test {

SmallVolume::~SmallVolume() {
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallVolume::mount(const std::filesystem::path& dir, uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("varnholt_test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  // Set only after the mount succeeded, so a failed one leaves the destructor nothing to unmount.
  dir_ = dir;
  return true;
}

bool SmallVolume::make_read_only() {
  return !dir_.empty() && ::mount("varnholt_test", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

ExclusiveHold::~ExclusiveHold() = default;
bool ExclusiveHold::hold(const std::filesystem::path&) { return false; }

}  // namespace varnholt::test
