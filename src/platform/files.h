#pragma once
#include <filesystem>
#include <cstdint>
#include <string>

namespace varnholt {

// Writes `bytes` to `path` as a whole or not at all: the bytes go to a
// temporary file in the same folder, are flushed to the disk, and the
// temporary file is then renamed over `path`. `text_mode` stores line breaks
// in the platform's text form (CR LF on Windows). On failure `path` is as it was.
bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, bool text_mode);

// Renames `from` over `to`, replacing an existing file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED on Windows, rename on Linux).
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `path` is a regular file (links followed); its size in `size`.
// One file-system query, for the verification of many files.
bool regular_file_size(const std::filesystem::path& path, uint64_t& size);

}  // namespace varnholt
