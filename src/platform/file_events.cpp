#include "platform/file_events.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace varnholt {

namespace {

std::atomic<FileEventObserver> g_observer{nullptr};
std::mutex g_folders_mutex;
std::vector<std::filesystem::path> g_folders;  // guarded by g_folders_mutex

}  // namespace

void set_file_event_observer(FileEventObserver observer) { g_observer.store(observer); }

namespace file_events {

void notify(FileEvent event, const std::filesystem::path& path) {
  if (FileEventObserver o = g_observer.load()) o(event, path);
}

void remember_folder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(g_folders_mutex);
  // A batch renames into few folders: the last one is the usual match.
  if (std::find(g_folders.rbegin(), g_folders.rend(), folder) == g_folders.rend()) g_folders.push_back(folder);
}

std::vector<std::filesystem::path> take_folders() {
  std::lock_guard<std::mutex> lock(g_folders_mutex);
  return std::exchange(g_folders, {});
}

}  // namespace file_events
}  // namespace varnholt
