/*
 * Leaves both jobs to Windows, ignoring their results.
 */
#include "platform/shell.h"

#include <windows.h>
#include <shellapi.h>

namespace varnholt {

void open_folder(const std::filesystem::path& folder) {
  ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void begin_window_move(void* native_window) {
  // Mouse capture must end first, or the move loop would not get the mouse.
  ReleaseCapture();
  SendMessageW(static_cast<HWND>(native_window), WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

}  // namespace varnholt
