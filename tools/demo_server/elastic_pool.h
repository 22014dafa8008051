#pragma once
// The server's workers: a pool that grows with the work and shrinks again
// when it is gone. A job that finds no idle worker starts one, up to
// `max_threads`; beyond that jobs wait in a queue of at most `max_queued`.
// A worker that has had nothing to do for `idle` ends, down to `keep`
// workers, and the memory the ended workers freed is handed back to the
// system, so a burst of clients leaves no lasting footprint.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace varnholt::tools {

class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle = std::chrono::seconds(5),
              size_t keep = 4);
  ~ElasticPool() override;
  bool enqueue(std::function<void()> fn) override;
  // Runs the queued jobs, then waits for every worker to end.
  void shutdown() override;
  size_t threads() const;

 private:
  void work(std::function<void()> first);

  const size_t max_threads_, max_queued_, keep_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_, worker_ended_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point trimmed_{};
};

}  // namespace varnholt::tools
