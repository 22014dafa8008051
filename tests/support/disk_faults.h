#pragma once
// Disks that fail on purpose, for the fault texts of the update cycle.
#include <cstdint>
#include <filesystem>

namespace varnholt::test {

// A small volume of its own mounted at a folder (a tmpfs on Linux, which
// needs the right to mount: a test skips where it is missing; never on
// Windows). Unmounted on destruction.
class SmallVolume {
 public:
  SmallVolume() = default;
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mount(const std::filesystem::path& dir, uint64_t bytes);
  bool make_read_only();

 private:
  std::filesystem::path dir_;
};

// Holds a file open without any sharing, as another program can on Windows
// (a Linux file cannot be held so: false there). Closed on destruction.
class ExclusiveHold {
 public:
  ExclusiveHold() = default;
  ~ExclusiveHold();
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  bool hold(const std::filesystem::path& file);

 private:
  void* handle_ = nullptr;
};

}  // namespace varnholt::test
