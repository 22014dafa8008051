#include <gtest/gtest.h>

#include <future>

#include "platform/single_instance.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

int second_start(const std::filesystem::path& folder) {
  return test::run_and_wait(VARNHOLT_INSTANCE_PROBE, {folder.string()}, folder);
}

// A second start in the same folder ends and brings the first forward; a
// start in another folder runs; once the first ends the folder is free.
TEST(SingleInstance, OneLauncherPerFolder) {
  test::TempDir a, b;
  auto first = std::make_unique<SingleInstance>();
  ASSERT_TRUE(first->acquire(a.path()));
  EXPECT_FALSE(first->raise_requested());
  EXPECT_EQ(second_start(a.path()), 3);
  EXPECT_TRUE(test::wait_until([&] { return first->raise_requested(); }));
  EXPECT_FALSE(first->raise_requested());  // once per later start
  EXPECT_EQ(second_start(b.path()), 0);
  first.reset();
  EXPECT_EQ(second_start(a.path()), 0);
}

// A start that waits (the launcher that replaced itself, while the old one
// ends) gets the lock once the holder lets go, and not before.
TEST(SingleInstance, AWaitingStartGetsTheLockOnceItIsFree) {
  test::TempDir a;
  auto first = std::make_unique<SingleInstance>();
  ASSERT_TRUE(first->acquire(a.path()));
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 SingleInstance s;
                 return s.acquire(a.path(), std::chrono::milliseconds(50));
               }).get());
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    SingleInstance s;
    started.set_value();
    return s.acquire(a.path(), std::chrono::seconds(20));
  });
  started.get_future().wait();
  first.reset();
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace varnholt
