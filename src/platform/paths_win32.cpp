#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace varnholt {

std::filesystem::path get_exe_path() {
  wchar_t buffer[520] = {};
  DWORD n = GetModuleFileNameW(nullptr, buffer, 520);
  if (n == 0) {
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }
  return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::filesystem::path> per_user_settings_root() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw && raw[0] != L'\0') out = std::filesystem::path(raw);
  if (raw) CoTaskMemFree(raw);
  return out;
}

}  // namespace varnholt
