#include "platform/shell.h"

#include "platform/process.h"

namespace varnholt {

void open_folder(const std::filesystem::path& folder) {
  for (const char* dir : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
      start_detached_process(dir, {CommandArg{folder.native(), false}}, {});
      return;
    }
  }
}

void begin_window_move(void*) {}

}  // namespace varnholt
