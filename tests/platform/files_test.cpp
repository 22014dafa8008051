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

}  // namespace
}  // namespace varnholt
