#pragma once
// What the disk says: the room left on a volume, and the kind of a file
// operation's failure as the operating system reported it.
#include <cstdint>
#include <filesystem>

namespace varnholt {

// Bytes this user may still write on the volume that holds `dir` (statvfs's
// f_bavail on Linux, GetDiskFreeSpaceExW's caller-available bytes on
// Windows). False when it cannot be asked.
bool free_disk_space(const std::filesystem::path& dir, uint64_t& bytes);

enum class FileFault {
  other,
  no_space,      // the volume (or the user's quota) is full
  not_writable,  // no permission, or a read-only volume
  in_use,        // another program holds the file open (Windows)
};

// The kind of the failure the calling thread's last file operation reported
// (errno on Linux, GetLastError on Windows). Asked right after the failing
// call, before anything else can change it.
FileFault last_file_fault();

// True when another program holds `path` open so that it cannot be replaced
// or removed (Windows; a Linux file never is).
bool file_held_open(const std::filesystem::path& path);

}  // namespace varnholt
