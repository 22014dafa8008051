#pragma once
// One launcher per folder: two launchers in one folder would write the same
// ".part" files and swap the same executable. The first start holds a lock
// for the folder (a lock file in it on Linux, a named mutex on Windows); a
// later start finds it held, asks the first to come to the front and ends.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace varnholt {

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock of `folder`, or when no lock
  // can be made there at all (the launcher then runs as before). False when
  // another launcher holds it after waiting up to `wait` for it to let go;
  // that one has then been asked to come to the front, unless `ask_front`
  // is false (a launcher on trial takes the lock over quietly once the
  // launcher that started it has ended).
  bool acquire(const std::filesystem::path& folder,
               std::chrono::milliseconds wait = std::chrono::milliseconds(0), bool ask_front = true);

  bool held() const { return lock_ != -1; }

  // True once for every later start that asked this launcher to come to the
  // front since the last call. Cheap enough for every frame.
  bool raise_requested();

 private:
  intptr_t lock_ = -1;    // the lock file's descriptor, or the mutex handle
  intptr_t signal_ = -1;  // Windows: the event a later start sets
};

}  // namespace varnholt
