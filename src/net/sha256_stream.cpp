/*
 * Digests a byte stream on a helper thread, with the caller filling 1 MiB blocks that pass through
 * a bounded queue. Digested blocks come back through `spare` and are filled again, so a long
 * stream settles on a few allocations. The mutex guards the queue, the spares and `closing`.
 * Without a helper, update feeds the hasher directly.
 */
#include "net/sha256_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "net/sha256.h"

namespace varnholt {

namespace {

constexpr size_t kBlockBytes = 1024 * 1024;
constexpr size_t kBlocksWaiting = 4;

}  // namespace

struct Sha256Stream::State {
  // Used without the lock: while the helper runs only it touches the hasher, and the caller does
  // so again only after the join.
  Sha256Hasher hasher;
  std::vector<unsigned char> current;  // being filled by the caller
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<unsigned char>> waiting;  // full blocks, in order
  std::vector<std::vector<unsigned char>> spare;   // digested blocks to refill
  bool closing = false;
  bool finished = false;
  std::thread helper;

  void digest_waiting() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !waiting.empty(); });
      // Reached with an empty queue only when closing, so blocks handed over before close() are
      // still digested.
      if (waiting.empty()) return;
      std::vector<unsigned char> block = std::move(waiting.front());
      waiting.pop_front();
      // Digesting outside the lock lets the caller queue further blocks meanwhile.
      lock.unlock();
      hasher.update(block.data(), block.size());
      block.clear();
      lock.lock();
      spare.push_back(std::move(block));
      changed.notify_all();
    }
  }

  void hand_over() {
    if (current.empty()) return;
    if (!helper.joinable()) {
      hasher.update(current.data(), current.size());
      current.clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Bounds the memory: four blocks waiting, one being digested and one being filled make about 6
    // MiB at most.
    changed.wait(lock, [&] { return waiting.size() < kBlocksWaiting; });
    waiting.push_back(std::move(current));
    current = std::vector<unsigned char>();
    if (!spare.empty()) {
      current = std::move(spare.back());
      spare.pop_back();
    }
    changed.notify_all();
  }

  void close() {
    if (!helper.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    changed.notify_all();
    helper.join();
  }
};

Sha256Stream::Sha256Stream(bool helper_thread) : state_(std::make_unique<State>()) {
  if (!helper_thread) return;
  try {
    // The helper holds a plain pointer to the state, so the destructor must join it before the
    // state is freed.
    state_->helper = std::thread([s = state_.get()] { s->digest_waiting(); });
  } catch (const std::exception&) {
    // No helper: the caller's thread digests.
  }
}

Sha256Stream::~Sha256Stream() {
  if (state_) state_->close();
}

void Sha256Stream::update(const void* data, size_t n) {
  State& s = *state_;
  if (s.finished) return;
  if (!s.helper.joinable()) {
    s.hasher.update(data, n);
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // A refilled spare kept its capacity through clear(), so this allocates only for new blocks.
    if (s.current.capacity() < kBlockBytes) s.current.reserve(kBlockBytes);
    const size_t take = std::min(n, kBlockBytes - s.current.size());
    s.current.insert(s.current.end(), p, p + take);
    p += take;
    n -= take;
    if (s.current.size() == kBlockBytes) s.hand_over();
  }
}

std::string Sha256Stream::finish_hex() {
  State& s = *state_;
  if (s.finished) return {};
  // The partly filled last block must be queued before closing, and the helper joined before the
  // digest is taken.
  s.hand_over();
  s.close();
  s.finished = true;
  return s.hasher.finish_hex();
}

}  // namespace varnholt
