#include "platform/shell.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace varnholt {

namespace {

// The first executable file called `name` in a PATH folder, or "" when there
// is none. Only absolute folders count: an empty or relative entry would make
// the working folder decide which program runs.
std::filesystem::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string list = path;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(begin, end - begin);
    if (!dir.empty() && dir[0] == '/') {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    begin = end + 1;
  }
  return {};
}

}  // namespace

void open_folder(const std::filesystem::path& folder) {
  // Started detached and reaped when it ends (start_detached_process), so no
  // zombie is left while the launcher stays open.
  if (auto xdg_open = find_on_path("xdg-open"); !xdg_open.empty()) {
    if (start_detached_process(xdg_open, {CommandArg{folder.native(), false}}, {})) return;
  }
  if (auto gio = find_on_path("gio"); !gio.empty()) {
    start_detached_process(gio, {CommandArg{"open", false}, CommandArg{folder.native(), false}}, {});
  }
}

void begin_window_move(void*) {}

}  // namespace varnholt
