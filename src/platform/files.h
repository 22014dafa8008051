#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace varnholt {

// Writes `bytes` to `path` as a whole or not at all: the bytes go to a new
// temporary file of a name unique to this write in the same folder (created
// exclusively, never through a link, readable by the user only on Linux), are
// flushed to the disk, and the temporary file is then renamed over `path`.
// Writers racing on one `path` each publish a whole file. `text_mode` stores
// line breaks in the platform's text form (CR LF on Windows). On failure
// `path` is as it was.
bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, bool text_mode);

// Renames `from` over `to`, replacing an existing file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED on Windows, rename on Linux).
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `path` is a regular file (links followed); its size in `size`.
// One file-system query, for the verification of many files.
bool regular_file_size(const std::filesystem::path& path, uint64_t& size);

// Creates `path` as a new, empty file open for writing, with its missing
// parent folders: whatever is at the name already (a stale file, a link) is
// removed first, then the file is created exclusively without following a
// link (O_EXCL | O_NOFOLLOW; CREATE_NEW on the reparse point itself on
// Windows), so the bytes never land where a link points. nullptr on failure;
// the caller closes the stream.
std::FILE* create_fresh_file(const std::filesystem::path& path);

// Opens a file kept from an earlier write for appending to its end: only an
// existing regular file with a single name is taken (no link at `path` is
// followed: O_NOFOLLOW, or the reparse point itself on Windows; a second hard
// link is refused), and nothing is created. Its size in `size`. nullptr when
// the file is missing or not such a file; the caller closes the stream.
std::FILE* open_kept_file_for_append(const std::filesystem::path& path, uint64_t& size);

// Reads a file kept from an earlier run (a download's sidecar) whole into
// `out`, opened as open_kept_file_for_append opens: only an existing regular
// file with a single name, no link followed, and never waiting on what is
// planted at the name (a fifo is opened non-blocking and refused). False, with
// `out` empty, for anything else or a file larger than `max_bytes`.
bool read_kept_file(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t max_bytes);

// True when the nearest existing folder on the way to `path` (its parent
// folder, else the closest ancestor that exists) resolves, links followed, to
// `base_dir` or to a folder under it.
bool existing_parents_inside(const std::filesystem::path& base_dir, const std::filesystem::path& path);

// The same check for many paths under one folder, which is resolved once
// (when the guard is made) instead of once per path. Safe to use from
// several threads at once.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& base_dir);
  bool existing_parents_inside(const std::filesystem::path& path) const;

 private:
  std::filesystem::path::string_type base_;  // resolved; empty when it cannot be
};

// Creates `dir` and its missing parents, each new folder for the user alone
// (0700 on Linux; on Windows the per-user folders' own access rules apply).
bool create_private_folder(const std::filesystem::path& dir);

// True when `dir` is a folder that no other user can write into or own: on
// Linux owned by this user and not writable by group or others. On Windows
// the per-user folder's access rules already keep other users out.
bool folder_is_private(const std::filesystem::path& dir);

}  // namespace varnholt
