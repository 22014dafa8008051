/*
 * Workers claim indices from a shared counter and store each verdict in that index's atomic slot,
 * in whatever order they finish. The calling thread walks the slots from 0 upward, sleeping on a
 * condition variable while the next one is pending. With one worker or at most one check,
 * everything runs inline instead.
 */
#include "core/update/ordered_checks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace varnholt {

namespace {

enum Verdict : unsigned char { pending = 0, good = 1, bad = 2 };

// An exception leaving a thread's function would end the process, so it becomes a failed verdict
// here.
bool checked(const std::function<bool(size_t)>& check, size_t i) {
  try {
    return check(i);
  } catch (...) {
    return false;
  }
}

}  // namespace

int verification_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1.
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

bool run_checks_in_order(size_t count, int workers, const std::function<bool(size_t)>& check,
                         const std::function<bool(size_t, bool)>& visit) {
  if (workers <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      if (!visit(i, checked(check, i))) return false;
    }
    return true;
  }
  std::unique_ptr<std::atomic<unsigned char>[]> verdicts(new std::atomic<unsigned char>[count]);
  for (size_t i = 0; i < count; ++i) verdicts[i].store(pending, std::memory_order_relaxed);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable arrived;
  auto work = [&] {
    for (;;) {
      if (stop.load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      // The verdict is stored before the mutex is briefly taken. Without that lock, the
      // notification could fall between the waiter's test of the slot and its sleep, and be lost.
      verdicts[i].store(checked(check, i) ? good : bad, std::memory_order_release);
      { std::lock_guard<std::mutex> lock(mutex); }
      arrived.notify_one();
    }
  };
  std::vector<std::thread> threads;
  const size_t n = std::min(static_cast<size_t>(workers), count);
  for (size_t t = 0; t < n; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;  // the threads already started (or the loop below) do the rest
    }
  }
  bool complete = true;
  std::exception_ptr thrown;  // by a visit: passed on once the threads are joined
  for (size_t i = 0; i < count; ++i) {
    unsigned char v = verdicts[i].load(std::memory_order_acquire);
    if (v == pending && threads.empty()) {
      // No thread could be started: check here, in turn.
      v = checked(check, i) ? good : bad;
    } else if (v == pending) {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait(lock, [&] { return (v = verdicts[i].load(std::memory_order_acquire)) != pending; });
    }
    bool go_on = false;
    try {
      go_on = visit(i, v == good);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!go_on) {
      complete = false;
      break;
    }
  }
  // The threads use this function's locals by reference, so they are joined before any return or
  // rethrow; a check already running is finished first.
  stop.store(true);
  for (auto& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return complete;
}

}  // namespace varnholt
