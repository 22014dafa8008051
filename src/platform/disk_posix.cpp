/*
 * Answers questions about the disk through statvfs and errno, sorting error codes into the few
 * kinds of FileFault.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace varnholt {

bool free_disk_space(const std::filesystem::path& dir, uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Widening both
  // first keeps the product in 64 bits.
  bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return true;
}

FileFault last_file_fault() {
  switch (errno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileFault::no_space;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileFault::not_writable;
    case ETXTBSY:
    case EBUSY:
      return FileFault::in_use;
    default:
      return FileFault::other;
  }
}

bool file_held_open(const std::filesystem::path&) { return false; }

}  // namespace varnholt
