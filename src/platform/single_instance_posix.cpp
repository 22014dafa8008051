#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace varnholt {

namespace {

// Beside the launcher; a later start appends one byte to ask for the front.
std::filesystem::path lock_path(const std::filesystem::path& folder) { return folder / "VarnholtLauncher.lock"; }

}  // namespace

SingleInstance::~SingleInstance() {
  if (lock_ >= 0) ::close(static_cast<int>(lock_));  // the lock goes with the descriptor
}

bool SingleInstance::acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait, bool ask_front) {
  const int fd = ::open(lock_path(folder).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return true;  // no lock can be made here
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::ftruncate(fd, 0) != 0) {
        // A request of an earlier start may stay: at worst one raise too many.
      }
      lock_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const char request = 'r';
  if (ask_front && ::write(fd, &request, 1) != 1) {
    // The first launcher simply stays where it is.
  }
  ::close(fd);
  return false;
}

bool SingleInstance::raise_requested() {
  if (lock_ < 0) return false;
  const int fd = static_cast<int>(lock_);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  if (::ftruncate(fd, 0) != 0) {
    // Asked again at the next frame: the window is only brought up once more.
  }
  return true;
}

}  // namespace varnholt
