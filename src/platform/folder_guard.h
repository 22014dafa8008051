#pragma once
// Whether the folders on the way to a path stay inside the launcher folder,
// for the many paths of one update cycle.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt {

// Where the nearest existing folder on the way to a path leads.
enum class FolderVerdict {
  inside,   // the launcher folder or a folder under it
  outside,  // a link on the way leads out of it
  unknown,  // a link on the way could not be followed or resolved
};

// Checks many paths under one folder. Each distinct folder on the way is
// looked at once and its verdict kept for the guard's life (one update cycle):
// a folder that is not a link lies where its parent lies, so only links are
// ever resolved, and only once each. Safe to use from several threads at once.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& base_dir);
  ~FolderGuard();
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

  // The verdict for the nearest existing folder on the way to `path` (its
  // parent folder, else the closest ancestor that exists).
  FolderVerdict where(const std::filesystem::path& path) const;
  bool existing_parents_inside(const std::filesystem::path& path) const {
    return where(path) == FolderVerdict::inside;
  }

 private:
  using Native = std::filesystem::path::string_type;
  using NativeView = std::basic_string_view<Native::value_type>;
  struct Memo;

  // What is at one name on the way, a link at the name not followed.
  enum class Step { missing, plain, link };
  static Step step_of(const Native& folder);
  // Fills the launcher folder's resolved form and identity (one per platform).
  void identify_base(const std::filesystem::path& base_dir);
  // Where an existing folder leads once every link on its way is followed.
  FolderVerdict resolved_verdict(const Native& folder) const;
  FolderVerdict folder_verdict(NativeView folder) const;

  Native base_;  // as given, for the lexical test "under the launcher folder"
  // The launcher folder itself, links followed: its final path (upper case
  // on Windows) when it can be had, and its volume and file identity.
  Native resolved_base_;
  bool base_identified_ = false;
  uint64_t base_volume_ = 0;
  std::array<uint8_t, 16> base_id_{};
  std::unique_ptr<Memo> memo_;
};

}  // namespace varnholt
