#pragma once
// What the platform files of the file facility share: the test observer of
// writes, flushes and renames, and the folders renamed into whose own flush
// is still to come.
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace varnholt::file_events {

void notify(FileEvent event, const std::filesystem::path& path);

// Notes the folder of a renamed file for the next flush_renamed_folders.
void remember_folder(const std::filesystem::path& folder);
// The folders noted since the last call, each once.
std::vector<std::filesystem::path> take_folders();

}  // namespace varnholt::file_events
