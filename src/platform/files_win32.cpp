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

bool regular_file_size(const std::filesystem::path& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

}  // namespace varnholt
