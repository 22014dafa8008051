#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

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

std::string resolved(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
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
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = replace_file(tmp, path);
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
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

bool existing_parents_inside(const std::filesystem::path& base_dir, const std::filesystem::path& path) {
  return FolderGuard(base_dir).existing_parents_inside(path);
}

FolderGuard::FolderGuard(const std::filesystem::path& base_dir) : base_(resolved(base_dir)) {}

bool FolderGuard::existing_parents_inside(const std::filesystem::path& path) const {
  std::string base = base_;
  if (base.empty()) return false;
  std::filesystem::path p = path.parent_path();
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
  const std::string folder = resolved(p);
  if (folder == base) return true;
  if (base.back() != '/') base.push_back('/');
  return folder.compare(0, base.size(), base) == 0;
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
