#include "support/launcher_pids.h"

#include <fstream>
#include <string>

#include "support/launcher_pids_platform.h"

namespace varnholt::test {

namespace {

std::filesystem::path pid_folder(const std::filesystem::path& dir) { return dir / "launcher_pids"; }

}  // namespace

void note_this_launcher(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(pid_folder(dir), ec)) return;
  // One file per process, named by its id and holding its start time: no
  // two launchers ever write the same file.
  const uint64_t id = this_process_id();
  std::ofstream(pid_folder(dir) / std::to_string(id), std::ios::binary) << process_start_time(id);
}

size_t noted_launchers_running(const std::filesystem::path& dir) {
  size_t running = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(pid_folder(dir), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    uint64_t start = 0;
    std::ifstream(it->path(), std::ios::binary) >> start;
    // A file still being written reads as no start time: that launcher is
    // still starting, so it runs.
    if (start == 0 || process_running(std::stoull(name), start)) ++running;
  }
  return running;
}

}  // namespace varnholt::test
