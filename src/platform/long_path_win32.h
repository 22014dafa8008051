#pragma once
// Path helpers of the Windows file functions, shared by the files and folder
// guard implementations (Windows build only).
#include <filesystem>
#include <string>

namespace varnholt {

// The form of an absolute path that the file functions accept past MAX_PATH
// ("\\?\C:\..." or "\\?\UNC\server\share\..."). Such a path is taken
// literally, so it is made absolute and normal with backslashes first. Short
// paths stay as they are.
std::wstring long_form(const std::filesystem::path& path);

// The final path of an existing file or folder, links followed, in upper case
// for a comparison that ignores letter case as the file system does. Empty
// when it cannot be had.
std::wstring resolved_upper(const std::filesystem::path& p);

}  // namespace varnholt
