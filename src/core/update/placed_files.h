#pragma once
// The record of the client files the launcher has placed in its folder, kept
// in that folder beside them. The Windows uninstaller removes exactly the
// files it names (with their download sidecars) and the folders they leave
// empty, so a player's own files in the launcher folder are never removed.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnholt {

// The record's name in the launcher folder. No manifest entry may write it.
inline constexpr const char* kPlacedFilesRecord = "placed_files.txt";

// Adds the files at `dests` (paths under `base_dir`) to the record in
// `base_dir`, before they are written: a file the cycle places is named in
// the record before any of its bytes land, so an interrupted download leaves
// nothing unrecorded. Names already recorded stay, each once; a destination
// that does not lie under `base_dir` is left out. The record is UTF-16LE
// without a byte-order mark, one relative path per line with "/" between the
// folders and CR LF after each (the form the uninstaller's script reads line
// by line); it is replaced as a whole. False (with the reason in `error_out`)
// when it cannot be written; the record is then as it was.
bool record_placed_files(const std::filesystem::path& base_dir, const std::vector<std::filesystem::path>& dests,
                         std::string* error_out = nullptr);

// The same for `count` destinations handed over one at a time by
// `dest_of(i)`, i = 0 .. count-1, so that a large update makes no second list
// of its destinations.
bool record_placed_files(const std::filesystem::path& base_dir, size_t count,
                         const std::function<std::filesystem::path(size_t)>& dest_of,
                         std::string* error_out = nullptr);

// The relative paths the record in `base_dir` names, in UTF-8, in the order
// they were added; empty when there is no record. A line that is not valid
// UTF-16 is left out.
std::vector<std::string> read_placed_files(const std::filesystem::path& base_dir);

}  // namespace varnholt
