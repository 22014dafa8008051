#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace varnholt {

std::filesystem::path get_exe_path() {
  // A path cut to the buffer would name another folder: grow the buffer until
  // the whole path fits (a Windows path has at most 32767 units).
  std::wstring buffer(520, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) break;
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    if (buffer.size() > 32768) break;
    buffer.assign(buffer.size() * 4, L'\0');
  }
  std::error_code ec;
  return std::filesystem::current_path(ec);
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
