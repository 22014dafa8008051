#include "platform/files.h"

#include <algorithm>
#include "platform/file_events.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <random>
#include <vector>

#include "platform/long_path_win32.h"

namespace varnholt {

std::wstring long_form(const std::filesystem::path& path) {
  std::wstring p = path.native();
  if (p.size() < 240 || p.rfind(L"\\\\?\\", 0) == 0) return p;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return p;
  p = abs.lexically_normal().make_preferred().native();
  if (p.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + p.substr(2);
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return L"\\\\?\\" + p;
  return p;
}

std::wstring resolved_upper(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(long_form(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= buffer.size()) return {};
  std::wstring out(buffer.data(), n);
  CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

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

bool make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  const DWORD attrs = GetFileAttributesW(long_form(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir.has_relative_path() && dir.parent_path() != dir && !make_folders(dir.parent_path())) return false;
  return CreateDirectoryW(long_form(dir).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// A new file at `path`: CREATE_NEW fails on anything already at the name,
// a link included, and the reparse point flag keeps the call from acting on
// a link's target.
HANDLE create_exclusive(const std::filesystem::path& path, DWORD share) {
  return CreateFileW(long_form(path).c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
bool move_flushed(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace

bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, bool text_mode) {
  const std::string data = text_mode ? to_crlf(bytes) : bytes;
  // A name of its own for every write, so that writers racing on `path` never
  // share (and mix) one temporary file.
  std::random_device rd;
  std::filesystem::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    wchar_t suffix[40];
    swprintf(suffix, 40, L".%08x%08x.tmp", rd(), rd());
    tmp = path;
    tmp += suffix;
    h = create_exclusive(tmp, 0);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = data.empty() || (WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                             written == data.size());
  if (ok) file_events::notify(FileEvent::wrote, tmp);
  ok = ok && FlushFileBuffers(h);
  if (ok) file_events::notify(FileEvent::flushed, tmp);
  CloseHandle(h);
  if (ok) ok = move_flushed(tmp, path);
  if (!ok) DeleteFileW(long_form(tmp).c_str());
  return ok;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // FlushFileBuffers needs write access; a file that cannot be opened so (a
  // running program, another reader without write sharing) is moved with
  // its bytes as they are, the move itself still written through.
  HANDLE h = CreateFileW(long_form(from).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const bool flushed = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    if (!flushed) return false;
    file_events::notify(FileEvent::flushed, from);
  }
  return move_flushed(from, to);
}

void place_files(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves,
                 std::vector<bool>& placed) {
  placed.assign(moves.size(), false);
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto& [from, to] = moves[i];
    bool ok = replace_file(from, to);
    if (!ok) {
      std::error_code ec;
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(to, ec))) {
        std::filesystem::remove(to, ec);
        ok = replace_file(from, to);
      }
    }
    placed[i] = ok;
  }
}

// The system's cache writes back on its own; FlushFileBuffers before the move
// waits for what is left.
void start_write_back(std::FILE*, uint64_t, uint64_t) {}

// Every move is written through: there is no folder left to flush.
bool flush_renamed_folders() { return true; }

namespace {

bool move_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = long_form(from), target = long_form(to);
  // A target that another process has open without delete sharing (a reader,
  // a virus scanner, a second launcher replacing it at the same moment)
  // refuses the move for a moment: try again for a short while.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
      file_events::notify(FileEvent::renamed, to);
      // Written through: the folder's entry is on the disk with the move.
      file_events::notify(FileEvent::folder_flushed, to.parent_path());
      return true;
    }
    const DWORD error = GetLastError();
    if (attempt >= 50 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
                          error != ERROR_LOCK_VIOLATION)) {
      return false;
    }
    Sleep(2);
  }
}

}  // namespace

namespace {

// The attributes and size of what a symbolic link (or another reparse point)
// leads to: opening it follows the link, as stat does on Linux.
bool target_attributes(const std::filesystem::path& path, DWORD& attributes, uint64_t& size) {
  HANDLE h = CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
  if (!GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data)) return false;
  DWORD attributes = data.dwFileAttributes;
  uint64_t found = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The query describes a link itself (size 0), not the file it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !target_attributes(path, attributes, found)) return false;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  size = found;
  return true;
}

std::FILE* create_fresh_file(const std::filesystem::path& path) {
  make_folders(path.parent_path());
  const std::wstring name = long_form(path);
  // Removes a stale file or a link itself (a folder link or junction with
  // RemoveDirectoryW), never what a link points to.
  const DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      RemoveDirectoryW(name.c_str());
    } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      DeleteFileW(name.c_str());
    }
  }
  HANDLE h = create_exclusive(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileW(name.c_str());
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) {
    _close(fd);
    DeleteFileW(name.c_str());
  }
  return f;
}

WrittenFileReader::WrittenFileReader(std::FILE* writer) {
  if (!writer) return;
  const intptr_t w = _get_osfhandle(_fileno(writer));
  if (w == -1) return;
  // A handle of its own on the same file object's file: its position is its
  // own, so reading never moves where the writer writes.
  HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(w), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<intptr_t>(h);
}

WrittenFileReader::~WrittenFileReader() { close(); }

void WrittenFileReader::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

int64_t WrittenFileReader::read_at(uint64_t offset, void* out, size_t n) const {
  if (handle_ == -1) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out, want, &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

std::FILE* open_kept_file_for_append(const std::filesystem::path& path, uint64_t& size) {
  // The reparse point flag opens a link itself, which is then refused by its
  // attributes; appending access writes only at the end.
  HANDLE h = CreateFileW(long_form(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ||
      info.nNumberOfLinks != 1 || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (!f) {
    _close(fd);
    return nullptr;
  }
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return f;
}

bool read_kept_file(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
  out.clear();
  // As for appending: a link is opened itself and refused by its attributes,
  // and only a file on a disk (no pipe or device) is read.
  HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const uint64_t size = [&] {
    if (!GetFileInformationByHandle(h, &info)) return UINT64_MAX;
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }();
  bool ok = size != UINT64_MAX && size <= max_bytes &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) &&
            info.nNumberOfLinks == 1 && GetFileType(h) == FILE_TYPE_DISK;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 20));
      if (!ReadFile(h, out.data() + got, want, &n, nullptr) || n == 0) break;
      got += n;
    }
    ok = got == out.size();
  }
  CloseHandle(h);
  if (!ok) out.clear();
  return ok;
}

bool create_private_folder(const std::filesystem::path& dir) { return make_folders(dir); }

bool folder_is_private(const std::filesystem::path& dir) {
  const DWORD attrs = GetFileAttributesW(long_form(dir).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// FlushFileBuffers waits for the write-back: the final flush does it all.
void start_write_back(std::FILE*) {}

}  // namespace varnholt
