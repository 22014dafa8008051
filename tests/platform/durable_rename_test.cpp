// Every file placed by a rename is on the disk before its new name shows it,
// and the folder it was renamed into is flushed after: the order of writes,
// flushes and renames as the file facility reports it.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

struct Event {
  FileEvent what;
  std::filesystem::path path;
};
std::mutex g_mutex;
std::vector<Event> g_events;

void record(FileEvent what, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({what, path.lexically_normal()});
}

class DurableRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    set_file_event_observer(record);
  }
  void TearDown() override { set_file_event_observer(nullptr); }
  // Index of the first event `what` at `path` from `from` on; -1 when none.
  static int find(FileEvent what, const std::filesystem::path& path, size_t from = 0) {
    for (size_t i = from; i < g_events.size(); ++i) {
      if (g_events[i].what == what && g_events[i].path == path.lexically_normal()) return static_cast<int>(i);
    }
    return -1;
  }
  test::TempDir dir;
};

TEST_F(DurableRenameTest, WholeFileWriteIsWrittenFlushedRenamedThenItsFolderFlushed) {
  const auto target = dir / "launcher_config.json";
  ASSERT_TRUE(write_file_atomically(target, "{\"a\": 1}", true));
  ASSERT_EQ(g_events.size(), 4u);
  EXPECT_EQ(g_events[0].what, FileEvent::wrote);
  EXPECT_EQ(g_events[1].what, FileEvent::flushed);
  EXPECT_EQ(g_events[1].path, g_events[0].path) << "the temporary file written is the one flushed";
  EXPECT_EQ(g_events[2].what, FileEvent::renamed);
  EXPECT_EQ(g_events[2].path, target.lexically_normal());
  EXPECT_EQ(g_events[3].what, FileEvent::folder_flushed);
  EXPECT_EQ(g_events[3].path, dir.path().lexically_normal());
}

// Downloaded files: written elsewhere, flushed by the rename itself; their
// folder is flushed before the batch counts as placed.
TEST_F(DurableRenameTest, RenamedFilesAreFlushedFirstAndTheirFolderAfter) {
  std::vector<std::filesystem::path> dests;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    const auto part = dir / (std::string(name) + ".part");
    std::FILE* f = create_fresh_file(part);
    ASSERT_NE(f, nullptr);
    std::fputs("bytes", f);
    std::fclose(f);
    dests.push_back(dir / name);
    ASSERT_TRUE(replace_file(part, dests.back()));
    const int flushed = find(FileEvent::flushed, part), renamed = find(FileEvent::renamed, dests.back());
    ASSERT_GE(flushed, 0) << name;
    EXPECT_LT(flushed, renamed) << name;
  }
  ASSERT_TRUE(flush_renamed_folders());
  for (const auto& d : dests) {
    EXPECT_GE(find(FileEvent::folder_flushed, dir.path(), static_cast<size_t>(find(FileEvent::renamed, d))), 0)
        << d.filename().string();
  }
}

// A batch of checked files placed together (one flush for all on Linux):
// each file's flush comes before its rename, each folder's flush after.
TEST_F(DurableRenameTest, BatchIsFlushedBeforeItsRenamesAndItsFoldersAfter) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  for (const char* name : {"a.bin", "sub/b.bin", "c.bin"}) {
    const auto dest = dir / name;
    auto part = dest;
    part += ".part";
    std::FILE* f = create_fresh_file(part);
    ASSERT_NE(f, nullptr);
    std::fputs("bytes", f);
    std::fclose(f);
    moves.emplace_back(part, dest);
  }
  test::write_file(dir / "c.bin", "an older copy");
  std::vector<bool> placed;
  place_files(moves, placed);
  ASSERT_EQ(placed, std::vector<bool>(3, true));
  for (const auto& [part, dest] : moves) {
    EXPECT_EQ(test::read_file(dest), "bytes");
    const int flushed = find(FileEvent::flushed, part), renamed = find(FileEvent::renamed, dest);
    ASSERT_GE(flushed, 0) << dest.filename().string();
    ASSERT_GE(renamed, 0) << dest.filename().string();
    EXPECT_LT(flushed, renamed) << dest.filename().string();
    EXPECT_GE(find(FileEvent::folder_flushed, dest.parent_path(), static_cast<size_t>(renamed)), 0)
        << dest.filename().string();
  }
}

}  // namespace
}  // namespace varnholt
