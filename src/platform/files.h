#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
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

// Renames `from` over `to`, replacing an existing file, so that the name
// never shows bytes a power cut can still take away: the bytes of `from` are
// flushed to the disk first. Linux: fsync, then rename; the folder's own
// entry is flushed later by flush_renamed_folders (once per folder for a
// whole batch of renames). Windows: FlushFileBuffers, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH,
// which returns only once the move is on the disk.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Places many finished files at once (each `from` renamed over its `to`), as
// durably as replace_file does but with one flush for the whole batch: Linux
// writes back the file system's data once (syncfs), then renames every file
// and flushes each folder once; Windows flushes and moves each file. A `to`
// that refuses the rename (not a folder) is removed and the rename tried
// again. `placed[i]` tells whether the i-th file is in place.
void place_files(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves,
                 std::vector<bool>& placed);

// Starts writing the bytes of `file` between offsets `from` and `to` (all of
// them written and flushed from the stream) to the disk, without waiting for
// it, so that the flush before the file's rename finds little left to do.
// Only a head start: nothing is promised durable until that flush. Linux:
// sync_file_range; Windows: nothing (its cache writes back on its own).
void start_write_back(std::FILE* file, uint64_t from, uint64_t to);

// Flushes the folders that replace_file renamed into since the last call
// (fsync of each folder once on Linux; nothing left to do on Windows). False
// when a folder could not be flushed.
bool flush_renamed_folders();

// For tests: told of every write of a whole file (write_file_atomically), of
// every flush of a file's bytes and of a folder, and of every rename, in the
// order they happen, with the file or folder concerned (for a rename, the
// new name). Null switches it off. Called from any thread.
enum class FileEvent { wrote, flushed, renamed, folder_flushed };
using FileEventObserver = void (*)(FileEvent event, const std::filesystem::path& path);
void set_file_event_observer(FileEventObserver observer);

// True when `path` is a regular file (links followed); its size in `size`.
// One file-system query, for the verification of many files.
bool regular_file_size(const std::filesystem::path& path, uint64_t& size);

// Starts writing the bytes of `out` written so far back to the disk without
// waiting for it, so that a later flush of a large file has little left to
// do. Nothing where the system has no such call.
void start_write_back(std::FILE* out);

// Creates `path` as a new, empty file open for writing, with its missing
// parent folders: whatever is at the name already (a stale file, a link) is
// removed first, then the file is created exclusively without following a
// link (O_EXCL | O_NOFOLLOW; CREATE_NEW on the reparse point itself on
// Windows), so the bytes never land where a link points. nullptr on failure;
// the caller closes the stream.
std::FILE* create_fresh_file(const std::filesystem::path& path);

// A second, read-only handle on the file a stream of ours writes, for reading
// what was written and flushed at given offsets from another thread while the
// writer goes on. It is the same file whatever happens to its name meanwhile
// (Linux: opened again through /proc/self/fd; Windows: ReOpenFile).
class WrittenFileReader {
 public:
  explicit WrittenFileReader(std::FILE* writer);
  ~WrittenFileReader();
  WrittenFileReader(const WrittenFileReader&) = delete;
  WrittenFileReader& operator=(const WrittenFileReader&) = delete;
  // False when no such handle could be opened.
  bool ok() const { return handle_ != -1; }
  // Reads up to `n` bytes at `offset`: the count read (0 at the end of the
  // file), -1 on failure.
  int64_t read_at(uint64_t offset, void* out, size_t n) const;
  void close();

 private:
  intptr_t handle_ = -1;
};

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

// Creates `dir` and its missing parents, each new folder for the user alone
// (0700 on Linux; on Windows the per-user folders' own access rules apply).
bool create_private_folder(const std::filesystem::path& dir);

// True when `dir` is a folder that no other user can write into or own: on
// Linux owned by this user and not writable by group or others. On Windows
// the per-user folder's access rules already keep other users out.
bool folder_is_private(const std::filesystem::path& dir);

}  // namespace varnholt
