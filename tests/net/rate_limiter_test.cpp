#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/rate_limiter.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

using clock_type = std::chrono::steady_clock;

// Four transfers sharing one limit together stay under it: 2 MiB at 2 MiB/s
// is about a second. Only the order is asserted (never faster than twice the
// limit); the rate itself is measured by the benchmark.
TEST(RateLimiter, SharedLimitHoldsAcrossThreads) {
  RateLimiter limiter;
  limiter.set_rate(2 * 1048576);
  std::atomic<bool> cancel{false};
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 16; ++i) limiter.take(32768, &cancel);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(std::chrono::duration<double>(clock_type::now() - start).count(), 0.5);

  limiter.set_rate(0);
  const auto free_start = clock_type::now();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.take(1048576, &cancel));
  EXPECT_LT(std::chrono::duration<double>(clock_type::now() - free_start).count(), 5.0) << "no limit, no wait";
}

// A transfer waiting for the bucket ends its wait at once on a cancel, and a
// limit lifted meanwhile lets it through: neither waits out the old debt.
TEST(RateLimiter, CancelOrLiftedLimitEndsAWait) {
  for (const bool cancel_it : {true, false}) {
    RateLimiter limiter;
    limiter.set_rate(1024);  // 1 KiB/s: the debt below is worth about 17 minutes
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(limiter.take(1048576, &cancel));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = limiter.take(1, &cancel) ? 1 : 0; });
    EXPECT_FALSE(test::wait_until([&] { return result.load() != -1; }, std::chrono::milliseconds(100)));
    if (cancel_it) {
      cancel = true;
    } else {
      limiter.set_rate(0);
    }
    EXPECT_TRUE(test::wait_until([&] { return result.load() != -1; }, std::chrono::seconds(10)));
    waiter.join();
    EXPECT_EQ(result.load(), cancel_it ? 0 : 1);
  }
}

}  // namespace
}  // namespace varnholt
