#pragma once
#include <filesystem>
#include <string>

namespace varnholt {

// A manifest path may name only a file inside the launcher folder: not empty,
// not absolute, no drive letter and colon, no leading "/" or "\", and no ".."
// component, with either slash as a separator.
bool manifest_path_is_safe(const std::string& path);

// The location of a (safe) manifest path under `base_dir`; either slash
// separates components on every platform.
std::filesystem::path manifest_destination(const std::filesystem::path& base_dir, const std::string& path);

}  // namespace varnholt
