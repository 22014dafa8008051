#pragma once
#include <filesystem>

namespace varnholt {

// Puts a downloaded launcher in place of the running one, keeping the running
// one as exe + ".old.exe" (an earlier file there is replaced): see
// swap_launcher_files. When the new file cannot be put in place the folder
// keeps the running launcher under its own name and no ".old.exe"; the
// result is then false. The whole self-update with its trial is
// hand_over_to_new_launcher (self_update_trial.h).
bool swap_in_new_launcher(const std::filesystem::path& exe, const std::filesystem::path& new_exe);

}  // namespace varnholt
