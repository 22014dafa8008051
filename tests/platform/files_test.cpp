#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  auto p = dir / "a.json";
  test::write_file(p, "old contents that are longer");
  ASSERT_TRUE(write_file_atomically(p, "new", false));
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  auto p = dir / "a.json";
  test::write_file(p, "old");
  std::filesystem::create_directories(dir / "a.json.tmp");  // the temporary cannot be created
  EXPECT_FALSE(write_file_atomically(p, "new", false));
  EXPECT_EQ(test::read_file(p), "old");
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "b.json", "x", false));
}

// A client file may be a symbolic link to the real one; it counts as the file
// it leads to, so verification does not download it again every cycle.
TEST(RegularFileSize, FollowsLinks) {
  test::TempDir dir;
  test::write_file(dir / "real.pak", "twelve bytes");
  std::filesystem::create_directories(dir / "folder");
  std::error_code ec;
  std::filesystem::create_symlink(dir / "real.pak", dir / "link.pak", ec);
  std::filesystem::create_symlink(dir / "folder", dir / "folder_link", ec);
  std::filesystem::create_symlink(dir / "gone.pak", dir / "dangling.pak", ec);
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "link.pak", ec))) {
    GTEST_SKIP() << "this system makes no symbolic links here";  // e.g. Windows without the right
  }
  uint64_t size = 0;
  EXPECT_TRUE(regular_file_size(dir / "link.pak", size));
  EXPECT_EQ(size, 12u);
  EXPECT_FALSE(regular_file_size(dir / "folder_link", size)) << "a link to a folder is no file";
  EXPECT_FALSE(regular_file_size(dir / "dangling.pak", size));
}

}  // namespace
}  // namespace varnholt
