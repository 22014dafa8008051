#pragma once
// One bandwidth limit shared by several transfers: a token bucket that every
// transfer draws from before it takes in more bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace varnholt {

class RateLimiter {
 public:
  // 0 = no limit. Takes effect at once, also for transfers waiting now.
  void set_rate(uint64_t bytes_per_second);
  uint64_t rate() const { return rate_.load(); }

  // Accounts for `bytes` just received, waiting first while the transfers
  // sharing this limiter are ahead of it. Waits in short steps and returns
  // false as soon as `cancel` (or `stop`) reads true.
  bool take(uint64_t bytes, const std::atomic<bool>* cancel, const std::atomic<bool>* stop = nullptr);

 private:
  std::atomic<uint64_t> rate_{0};
  std::mutex mutex_;
  double tokens_ = 0;  // bytes that may pass now; below zero while in debt
  std::chrono::steady_clock::time_point last_{};
  bool started_ = false;
};

}  // namespace varnholt
