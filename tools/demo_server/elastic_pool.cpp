#include "demo_server/elastic_pool.h"

#include <malloc.h>

#include <thread>

namespace varnholt::tools {

ElasticPool::ElasticPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle, size_t keep)
    : max_threads_(std::max<size_t>(1, max_threads)), max_queued_(max_queued), keep_(keep), idle_timeout_(idle) {}

ElasticPool::~ElasticPool() { shutdown(); }

size_t ElasticPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool ElasticPool::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  if (idle_ > jobs_.size()) {
    // An idle worker takes it.
    jobs_.push_back(std::move(fn));
    lock.unlock();
    job_ready_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    // A new worker, with this job as its first.
    ++threads_;
    try {
      std::thread([this, first = std::move(fn)]() mutable { work(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      return false;
    }
    return true;
  }
  if (jobs_.size() >= max_queued_) return false;
  jobs_.push_back(std::move(fn));
  return true;
}

void ElasticPool::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  job_ready_.notify_all();
  worker_ended_.wait(lock, [&] { return threads_ == 0; });
}

void ElasticPool::work(std::function<void()> first) {
  first();
  first = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woken = job_ready_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_ || (!woken && threads_ > keep_)) break;
        continue;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --threads_;
  // What the ended workers freed sits in the allocator's per-thread arenas
  // until it is handed back: at most once a second while workers end one by
  // one, and always when the pool is back to the workers it keeps.
  const auto now = std::chrono::steady_clock::now();
  const bool trim = !stopping_ && (threads_ <= keep_ || now - trimmed_ >= std::chrono::seconds(1));
  if (trim) trimmed_ = now;
  worker_ended_.notify_all();
  lock.unlock();
  // Nothing of the pool is touched from here on: it may be gone already.
  if (trim) malloc_trim(0);
}

}  // namespace varnholt::tools
