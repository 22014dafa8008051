#include <windows.h>

#include <cstring>

#include "platform/folder_guard.h"
#include "platform/long_path_win32.h"

namespace varnholt {

namespace {

// The volume and the file index of an existing file or folder, links
// followed: the same pair names the same folder, whatever path leads to it.
bool identity_of(const std::wstring& path, uint64_t& volume, std::array<uint8_t, 16>& id) {
  HANDLE h = CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  volume = info.dwVolumeSerialNumber;
  id.fill(0);
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  std::memcpy(id.data(), &index, sizeof index);
  return true;
}

}  // namespace

void FolderGuard::identify_base(const std::filesystem::path& base_dir) {
  // The final path can fail for a deep folder (Wine past about 265 units);
  // the identity then stands in for it.
  resolved_base_ = resolved_upper(base_dir);
  base_identified_ = identity_of(base_dir.native(), base_volume_, base_id_);
}

FolderGuard::Step FolderGuard::step_of(const Native& folder) {
  const DWORD attrs = GetFileAttributesW(long_form(folder).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Step::missing;
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? Step::link : Step::plain;
}

FolderVerdict FolderGuard::resolved_verdict(const Native& folder) const {
  const std::wstring r = resolved_upper(folder);
  if (r.empty()) return FolderVerdict::unknown;
  if (!resolved_base_.empty()) {
    if (r == resolved_base_) return FolderVerdict::inside;
    std::wstring base = resolved_base_;
    base.push_back(L'\\');
    return r.compare(0, base.size(), base) == 0 ? FolderVerdict::inside : FolderVerdict::outside;
  }
  // The launcher folder has no final path to compare with: look for it by
  // its identity among the folders on the resolved way, which has no links.
  // The final path reads "\\?\C:\..." or "\\?\UNC\server\share\...": the
  // walk ends at the drive or the share.
  const size_t drive = r.rfind(LR"(\\?\UNC\)", 0) == 0 ? r.find(L'\\', r.find(L'\\', 8) + 1) : r.find(L'\\', 4);
  if (drive == std::wstring::npos) return FolderVerdict::unknown;
  std::wstring p = r;
  for (;;) {
    uint64_t volume = 0;
    std::array<uint8_t, 16> id{};
    if (!identity_of(p, volume, id)) return FolderVerdict::unknown;
    if (volume == base_volume_ && id == base_id_) return FolderVerdict::inside;
    const size_t cut = p.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut <= drive) return FolderVerdict::outside;
    p.resize(cut);
  }
}

}  // namespace varnholt
