/*
 * Gives the tests their file, polling and hashing helpers and lays out backend folders. write_file
 * and read_file report no errors: a failed write goes unnoticed and a missing file reads as an
 * empty string.
 */
#include "support/helpers.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "net/sha256.h"

namespace varnholt::test {

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, so a condition that came true during the final sleep still counts; a zero
  // deadline calls done once.
  return done();
}

std::vector<std::string> list_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder gives an empty list; an error midway ends the walk and keeps what was found
  // so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string sha256_hex_of(const std::string& bytes) {
  // The bytes go through a file because sha256_file_hex takes a path; the folder is removed on
  // return.
  TempDir dir;
  write_file(dir / "blob", bytes);
  return sha256_file_hex(dir / "blob");
}

}  // namespace varnholt::test

namespace varnholt::test {
BackendFolders folders_in(const std::filesystem::path& root, const std::filesystem::path& bundle) {
  BackendFolders f;
  f.base_dir = root / "launcher";
  f.assets_dir = f.base_dir / "launcher_assets";
  f.bundle_dir = bundle;
  f.config_dir = root / "config";
  std::error_code ec;
  // Only the base folder is made; the assets, bundle and config folders are just named.
  std::filesystem::create_directories(f.base_dir, ec);
  return f;
}
}  // namespace varnholt::test
