#pragma once
#include <filesystem>

namespace varnholt {

// Opens a folder in the desktop's file manager; failures are ignored.
void open_folder(const std::filesystem::path& folder);

// Hands a title-bar drag to the system's window-move loop (Windows). On Linux
// the window's hit test moves it, so this does nothing there.
void begin_window_move(void* native_window);

}  // namespace varnholt
