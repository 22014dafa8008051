#pragma once
// Limits the demo server puts on what one client may ask of it: how many byte
// ranges one request may name, and how often one address may sign in.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace varnholt::tools {

// How the server's connections are guarded (see GuardedHttpServer).
struct ConnectionGuards {
  // A whole request must arrive within this time of its first byte.
  std::chrono::milliseconds request_read_limit{10000};
  int max_connections_per_address = 16;  // 0 = no cap
  size_t workers = 512;                  // one per connection being served
};

// True when a Range header value may be served: "bytes=" followed by at most
// `max_ranges` ranges in ascending order that do not overlap, where only the
// last one may be open ("N-") or a suffix ("-N"). A header that is not a byte
// range at all is left to the HTTP layer, which answers it as usual; this
// check only refuses the forms that make an answer large or costly.
bool ranges_acceptable(std::string_view header, size_t max_ranges);

// Token bucket per client address: `per_minute` attempts at once, refilled at
// `per_minute` a minute. Buckets that are full again are dropped, so the map
// stays as small as the set of addresses seen in the last minute.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(int per_minute) : per_minute_(per_minute) {}
  // Takes one attempt for `address`; false when its bucket is empty. A limit
  // of 0 or less allows everything.
  bool allow(const std::string& address, Clock::time_point now = Clock::now());
  // Seconds until `address` has an attempt again (at least 1).
  int retry_after(const std::string& address, Clock::time_point now = Clock::now());
  size_t tracked() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  void refill(Bucket& b, Clock::time_point now) const;
  void prune(Clock::time_point now);

  const int per_minute_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  Clock::time_point last_prune_{};
};

// Open connections per client address; `limit` of 0 or less means no cap.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(int limit) : limit_(limit) {}
  bool acquire(const std::string& address);
  void release(const std::string& address);

 private:
  const int limit_;
  std::mutex mutex_;
  std::map<std::string, int> open_;
};

}  // namespace varnholt::tools
