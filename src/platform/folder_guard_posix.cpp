/*
 * Answers the guard's questions with stat, lstat and realpath. The base is identified once;
 * step_of then looks at a name without following a link there, while resolved_verdict follows
 * every link and compares the result with the stored base as text.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/folder_guard.h"

namespace varnholt {

namespace {

std::string real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

void FolderGuard::identify_base(const std::filesystem::path& base_dir) {
  struct stat st {};
  if (::stat(base_dir.c_str(), &st) != 0) return;
  resolved_base_ = real_path(base_dir.native());
  base_volume_ = static_cast<uint64_t>(st.st_dev);
  static_assert(sizeof st.st_ino <= sizeof base_id_);
  std::memcpy(base_id_.data(), &st.st_ino, sizeof st.st_ino);
  base_identified_ = true;
}

FolderGuard::Step FolderGuard::step_of(const Native& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Step::missing;
  return S_ISLNK(st.st_mode) ? Step::link : Step::plain;
}

FolderVerdict FolderGuard::resolved_verdict(const Native& folder) const {
  const std::string r = real_path(folder);
  if (r.empty() || resolved_base_.empty()) return FolderVerdict::unknown;
  if (r == resolved_base_) return FolderVerdict::inside;
  std::string base = resolved_base_;
  // The slash makes the prefix end at a whole name: with base /opt/app, /opt/app/x is inside and
  // /opt/app2/x outside. A base of / already ends in one.
  if (base.back() != '/') base.push_back('/');
  return r.compare(0, base.size(), base) == 0 ? FolderVerdict::inside : FolderVerdict::outside;
}

}  // namespace varnholt
