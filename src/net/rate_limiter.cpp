#include "net/rate_limiter.h"

#include <algorithm>
#include <thread>

namespace varnholt {

namespace {

// The bucket holds at most this much of a second's worth of bytes, so a
// transfer that paused does not burst far above the limit afterwards.
constexpr double kBurstSeconds = 0.1;
// Longest single sleep, so that a cancel or a new rate is seen promptly.
constexpr std::chrono::milliseconds kStep{20};

}  // namespace

void RateLimiter::set_rate(uint64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes_per_second == rate_.load()) return;
  rate_.store(bytes_per_second);
  // A new limit starts from an empty bucket: no debt from the old one.
  tokens_ = 0;
  started_ = false;
}

bool RateLimiter::take(uint64_t bytes, const std::atomic<bool>* cancel, const std::atomic<bool>* stop) {
  auto stopping = [&] { return (cancel && cancel->load()) || (stop && stop->load()); };
  if (rate_.load() == 0) return !stopping();  // no limit: no lock for each piece
  for (;;) {
    if (stopping()) return false;
    std::chrono::duration<double> wait{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const uint64_t rate = rate_.load();
      if (rate == 0) return true;
      const auto now = std::chrono::steady_clock::now();
      const double burst = std::max(static_cast<double>(rate) * kBurstSeconds, 1.0);
      if (!started_) {
        started_ = true;
        tokens_ = burst;
      } else {
        tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_).count() * rate);
      }
      last_ = now;
      if (tokens_ >= 0) {
        // Not in debt: these bytes pass, and whoever comes next waits until
        // the bucket has paid for them.
        tokens_ -= static_cast<double>(bytes);
        return true;
      }
      wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait), kStep));
  }
}

}  // namespace varnholt
