#pragma once
#include <filesystem>

namespace varnholt {

// Puts a downloaded launcher in place of the running one: removes an earlier
// exe + ".old.exe", moves `exe` there and `new_exe` to `exe`. When the second
// move fails the old executable is moved back, so the folder always holds a
// launcher under its own name; the result is then false.
bool swap_in_new_launcher(const std::filesystem::path& exe, const std::filesystem::path& new_exe);

}  // namespace varnholt
