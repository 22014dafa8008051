/*
 * Checks the byte ranges a request names and keeps per-address counts of sign-in attempts and open
 * connections. The range check is a single left-to-right pass with no state between calls. The
 * limiter and the counter each hold a map under their own mutex and drop an entry once it says no
 * more than a missing one would: a full bucket, or a count of zero. An attempt goes through
 * allow(), which prunes, refills and then spends a token; retry_after() reads the same bucket to
 * tell a refused client how long to wait.
 */
#include "demo_server/request_limits.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace varnholt::tools {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, at most 18 of them (no overflow); nullopt when empty or not digits.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

bool ranges_acceptable(std::string_view header, size_t max_ranges) {
  header = trim(header);
  if (header.substr(0, 6) != "bytes=") return true;  // not a byte range: the HTTP layer answers it
  std::string_view rest = header.substr(6);
  size_t count = 0;
  int64_t next_free = 0;  // the first offset a following range may start at
  bool open_seen = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    // Counted before the piece is parsed, so a piece beyond the limit is refused even when it is
    // malformed.
    if (++count > max_ranges || open_seen) return false;
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return true;  // malformed: the HTTP layer refuses it
    const auto first = number(piece.substr(0, dash));
    const auto last = number(piece.substr(dash + 1));
    if (!first && !last) return true;  // malformed as well
    if (!first || !last) {
      open_seen = true;  // "N-" or "-N": nothing may follow it
      if (first && *first < next_free) return false;
    } else {
      if (*first > *last) return true;  // malformed
      if (*first < next_free) return false;  // out of order or overlapping
      // With "0-99,100-199" this becomes 100, then 200; with "0-99,50-150" the second range starts
      // below 100 and is refused. The 18-digit cap in number() keeps the addition from
      // overflowing.
      next_free = *last + 1;
    }
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

void RateLimiter::refill(Bucket& b, Clock::time_point now) const {
  const double minutes = std::chrono::duration<double>(now - b.at).count() / 60.0;
  // A time at or before the bucket's own changes nothing, so `at` does not move backwards. The
  // caller holds mutex_.
  if (minutes > 0) {
    b.tokens = std::min<double>(per_minute_, b.tokens + minutes * per_minute_);
    b.at = now;
  }
}

void RateLimiter::prune(Clock::time_point now) {
  if (now - last_prune_ < std::chrono::seconds(10)) return;
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    // Dropping a full bucket loses nothing, since allow() gives an unknown address a full one.
    it = it->second.tokens >= per_minute_ ? buckets_.erase(it) : std::next(it);
  }
}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
  if (per_minute_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{static_cast<double>(per_minute_), now});
  if (!fresh) refill(it->second, now);
  if (it->second.tokens < 1.0) return false;
  it->second.tokens -= 1.0;
  return true;
}

int RateLimiter::retry_after(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end() || per_minute_ <= 0) return 1;
  refill(it->second, now);
  const double missing = std::max(0.0, 1.0 - it->second.tokens);
  // Adding 0.999 before the cast rounds up: at 10 a minute with 0.4 tokens left, 0.6 * 6 = 3.6 s
  // becomes 4.
  return std::max(1, static_cast<int>(missing * 60.0 / per_minute_ + 0.999));
}

size_t RateLimiter::tracked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

bool ConnectionCounter::acquire(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& n = open_[address];
  if (limit_ > 0 && n >= limit_) {
    if (n == 0) open_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void ConnectionCounter::release(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(address);
  // The entry goes with its last connection, and an address that is not in the map is ignored.
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

}  // namespace varnholt::tools
