#include "platform/files.h"

#include <windows.h>

namespace varnholt {

namespace {
std::string to_crlf(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  for (char c : in) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}
}  // namespace

bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, bool text_mode) {
  std::filesystem::path tmp = path;
  tmp += L".tmp";
  const std::string data = text_mode ? to_crlf(bytes) : bytes;
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = data.empty() || (WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                             written == data.size());
  ok = ok && FlushFileBuffers(h);
  CloseHandle(h);
  if (ok) ok = replace_file(tmp, path);
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

namespace {

// The attributes and size of what a symbolic link (or another reparse point)
// leads to: opening it follows the link, as stat does on Linux.
bool target_attributes(const std::filesystem::path& path, DWORD& attributes, uint64_t& size) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  attributes = info.dwFileAttributes;
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

bool regular_file_size(const std::filesystem::path& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  DWORD attributes = data.dwFileAttributes;
  uint64_t found = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The query describes a link itself (size 0), not the file it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !target_attributes(path, attributes, found)) return false;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  size = found;
  return true;
}

}  // namespace varnholt
