#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/text.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// The frame loop slows down while a started game still runs: the count must
// follow the child's life.
TEST(ChildProcesses, CountFollowsTheChildsLife) {
  test::TempDir dir;
  const int before = running_child_count();
  const std::filesystem::path flag = dir / "end";
  ASSERT_TRUE(start_detached_process(VARNHOLT_WAIT_FOR_FILE, {{path_to_utf8(flag), true}}, {}));
  EXPECT_EQ(running_child_count(), before + 1);
  test::write_file(flag, "x");
  EXPECT_TRUE(test::wait_until([&] { return running_child_count() == before; }, std::chrono::seconds(30)))
      << "an ended child no longer counts";
  EXPECT_FALSE(start_detached_process(dir / "missing-program", {}, {}));
  EXPECT_EQ(running_child_count(), before) << "a start that failed never counts";
}

}  // namespace
}  // namespace varnholt
