#include "platform/files.h"

#include "platform/file_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

namespace varnholt {

namespace {

// A new file at `path` that nothing else can have opened or planted: created
// exclusively, and a link at the name is refused rather than followed.
int create_exclusive(const std::filesystem::path& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// A rename whose source is already on the disk.
bool rename_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  file_events::notify(FileEvent::renamed, to);
  return true;
}

// Writes a folder's entries (a rename into it) to the disk.
bool flush_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) file_events::notify(FileEvent::folder_flushed, dir);
  return ok;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, bool) {
  // A name of its own for every write, so that writers racing on `path` never
  // share (and mix) one temporary file.
  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", rd(), rd());
    tmp = path;
    tmp += suffix;
    fd = create_exclusive(tmp, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  if (ok) file_events::notify(FileEvent::wrote, tmp);
  ok = ok && ::fsync(fd) == 0;
  if (ok) file_events::notify(FileEvent::flushed, tmp);
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = rename_flushed(tmp, path);
  if (!ok) ::unlink(tmp.c_str());
  // A settings or state file is a batch of one: its folder is flushed now.
  return ok && flush_folder(path.parent_path());
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Flushed through a descriptor of its own: fsync writes back the file's
  // data whichever descriptor wrote it.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed) return false;
  file_events::notify(FileEvent::flushed, from);
  if (!rename_flushed(from, to)) return false;
  file_events::remember_folder(folder_of(to));
  return true;
}

void place_files(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves,
                 std::vector<bool>& placed) {
  placed.assign(moves.size(), false);
  if (moves.empty()) return;
  // One write-back of the file system instead of one per file: the
  // batch's bytes are on the disk before any of its names (a flush per file
  // costs a journal commit each, several times the transfer of a small file).
  const int fd = ::open(folder_of(moves.front().second).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  if (!synced) return;
  for (const auto& m : moves) file_events::notify(FileEvent::flushed, m.first);
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto& [from, to] = moves[i];
    bool ok = rename_flushed(from, to);
    if (!ok) {
      std::error_code ec;
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(to, ec))) {
        std::filesystem::remove(to, ec);
        ok = rename_flushed(from, to);
      }
    }
    if (ok) file_events::remember_folder(folder_of(to));
    placed[i] = ok;
  }
  flush_renamed_folders();
}

void start_write_back(std::FILE* file, uint64_t from, uint64_t to) {
  if (!file || to <= from) return;
  // A hint only: a failure here leaves the work to the flush.
  (void)::sync_file_range(::fileno(file), static_cast<off_t>(from), static_cast<off_t>(to - from),
                          SYNC_FILE_RANGE_WRITE);
}

bool flush_renamed_folders() {
  bool ok = true;
  for (const auto& folder : file_events::take_folders()) ok = flush_folder(folder) && ok;
  return ok;
}

bool regular_file_size(const std::filesystem::path& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::FILE* create_fresh_file(const std::filesystem::path& path) {
  // Usually one call: the folder is there and nothing has the name. Each
  // step that changes a folder holds its lock, so none is taken in vain.
  int fd = create_exclusive(path, 0666);
  if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    fd = create_exclusive(path, 0666);
  }
  if (fd < 0 && errno == EEXIST) {
    ::unlink(path.c_str());  // removes a link itself, never what it points to
    fd = create_exclusive(path, 0666);
  }
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(path.c_str());
  }
  return f;
}

WrittenFileReader::WrittenFileReader(std::FILE* writer) {
  if (!writer) return;
  const int wfd = ::fileno(writer);
  const std::string self = "/proc/self/fd/" + std::to_string(wfd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The descriptor's own file, not whatever a name points to now.
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::fstat(wfd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino ||
      !S_ISREG(a.st_mode)) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

WrittenFileReader::~WrittenFileReader() { close(); }

void WrittenFileReader::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

int64_t WrittenFileReader::read_at(uint64_t offset, void* out, size_t n) const {
  if (handle_ == -1) return -1;
  for (;;) {
    const ssize_t r = ::pread(static_cast<int>(handle_), out, n, static_cast<off_t>(offset));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

std::FILE* open_kept_file_for_append(const std::filesystem::path& path, uint64_t& size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // O_NONBLOCK keeps a planted fifo from blocking the open; a regular file
  // ignores it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  size = static_cast<uint64_t>(st.st_size);
  return f;
}

bool read_kept_file(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
  out.clear();
  // O_NONBLOCK: opening a planted fifo for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= max_bytes;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out.size();  // a file that shrank meanwhile is not taken
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

void start_write_back(std::FILE* out) {
  if (std::fflush(out) != 0) return;
  ::sync_file_range(::fileno(out), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool create_private_folder(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool folder_is_private(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace varnholt
