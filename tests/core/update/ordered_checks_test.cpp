#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/update/ordered_checks.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

struct Visit {
  size_t index;
  bool good;
  bool operator==(const Visit&) const = default;
};

// Checks over 1010 entries, some bad, with uneven work so that later entries
// finish before earlier ones: four threads must still hand the verdicts over
// exactly as one thread does, and really run four at a time.
TEST(OrderedChecks, FourThreadsGiveTheSequentialSequence) {
  constexpr size_t kCount = 1010;
  auto bad = [](size_t i) { return i % 97 == 3 || i == kCount - 1; };
  auto run = [&](int workers, int* most_at_once) {
    std::atomic<int> in_flight{0}, peak{0};
    std::vector<Visit> visits;
    const bool complete = run_checks_in_order(
        kCount, workers,
        [&](size_t i) {
          const int now = ++in_flight;
          for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
          }
          // The first checks wait until four run at once (or give up), which
          // only happens when the work really is spread over four threads.
          if (workers > 1 && i < 4) test::wait_until([&] { return peak.load() >= 4; }, std::chrono::seconds(5));
          volatile unsigned sink = 0;
          for (size_t k = 0; k < (kCount - i) % 13 * 2000; ++k) sink = sink + static_cast<unsigned>(k);
          --in_flight;
          return !bad(i);
        },
        [&](size_t i, bool good) {
          visits.push_back({i, good});
          return true;
        });
    EXPECT_TRUE(complete);
    if (most_at_once) *most_at_once = peak.load();
    return visits;
  };
  std::vector<Visit> expected;
  for (size_t i = 0; i < kCount; ++i) expected.push_back({i, !bad(i)});
  int peak = 0;
  EXPECT_EQ(run(1, &peak), expected);
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(run(4, &peak), expected);
  EXPECT_EQ(peak, 4);
}

TEST(OrderedChecks, AFailingCheckIsABadVerdictAndTheOthersFinish) {
  std::vector<Visit> visits;
  EXPECT_TRUE(run_checks_in_order(
      200, 4,
      [](size_t i) {
        if (i == 7) throw std::runtime_error("unreadable");
        return true;
      },
      [&](size_t i, bool good) {
        visits.push_back({i, good});
        return true;
      }));
  ASSERT_EQ(visits.size(), 200u);
  for (size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i], (Visit{i, i != 7}));
}

TEST(OrderedChecks, AVisitThatStopsEndsTheRun) {
  constexpr size_t kCount = 100000;
  std::atomic<size_t> checks{0}, last{0};
  EXPECT_FALSE(run_checks_in_order(
      kCount, 4,
      [&](size_t i) {
        ++checks;
        // Far ahead of the visits: hold on until they have stopped.
        if (i >= 1000) test::wait_until([&] { return last.load() >= 100; }, std::chrono::seconds(5));
        return true;
      },
      [&](size_t i, bool) {
        last = i;
        return i < 100;
      }));
  EXPECT_EQ(last.load(), 100u);
  EXPECT_LT(checks.load(), kCount) << "the threads stop taking entries";
}

}  // namespace
}  // namespace varnholt
