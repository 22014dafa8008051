#include "net/file_blocks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/sha256.h"

namespace varnholt {

namespace {

// Reads one block; 0 at the end of the file, and `failed` on a read error.
size_t read_block(std::FILE* file, unsigned char* into, bool& failed) {
  size_t n = std::fread(into, 1, kFileBlockSize, file);
  if (n < kFileBlockSize && std::ferror(file)) failed = true;
  return n;
}

bool read_inline(std::FILE* file, uint64_t expected_size,
                 const std::function<bool(const unsigned char*, size_t)>& consume) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kFileBlockSize]);
  uint64_t total = 0;
  bool failed = false;
  for (;;) {
    size_t n = read_block(file, buffer.get(), failed);
    if (failed) return false;
    if (n == 0) break;
    total += n;
    if (total > expected_size || !consume(buffer.get(), n)) return false;
    if (n < kFileBlockSize) break;
  }
  return total == expected_size;
}

// A ring of blocks: the helper thread fills them in order, the caller drains
// them in the same order. Waking a thread costs more than a block's worth of
// time on some machines (a virtual one most of all), so each side wakes the
// other only when it waits, and a reader that found the ring full waits until
// half of it is free: the caller then wakes it once every kSlots / 2 blocks,
// and still has that many blocks to hash while the reader gets going again.
class BlockRing {
 public:
  static constexpr size_t kSlots = kFileBlocksAhead;
  static constexpr size_t kResumeAt = kSlots / 2;  // blocks still full when the reader goes on

  BlockRing() {
    for (auto& s : slots_) s.data.reset(new unsigned char[kFileBlockSize]);
  }

  void fill(std::FILE* file) {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopped_ && filled_ - drained_ >= kSlots) {
          reader_waits_ = true;
          reader_cv_.wait(lock, [this] { return stopped_ || filled_ - drained_ <= kResumeAt; });
          reader_waits_ = false;
        }
        if (stopped_) return;
        index = filled_ % kSlots;
      }
      bool failed = false;
      const size_t n = read_block(file, slots_[index].data.get(), failed);
      const bool last = n == 0 || failed || n < kFileBlockSize;
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[index].size = n;
        if (failed) read_failed_ = true;
        if (n > 0 && !failed) ++filled_;
        if (last) at_end_ = true;
        wake = caller_waits_;
      }
      if (wake) caller_cv_.notify_one();
      if (last) return;
    }
  }

  // The next filled block, or false at the end (or after a read error).
  bool next(const unsigned char*& data, size_t& size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (filled_ == drained_ && !at_end_) {
      caller_waits_ = true;
      caller_cv_.wait(lock, [this] { return filled_ > drained_ || at_end_; });
      caller_waits_ = false;
    }
    if (filled_ == drained_) return false;
    const Slot& s = slots_[drained_ % kSlots];
    data = s.data.get();
    size = s.size;
    return true;
  }

  void release() {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++drained_;
      wake = reader_waits_ && filled_ - drained_ <= kResumeAt;
    }
    if (wake) reader_cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    reader_cv_.notify_one();
  }

  bool read_failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_failed_;
  }

 private:
  struct Slot {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
  };
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable reader_cv_, caller_cv_;
  size_t filled_ = 0, drained_ = 0;
  bool at_end_ = false, stopped_ = false, read_failed_ = false;
  bool reader_waits_ = false, caller_waits_ = false;
};

}  // namespace

bool read_file_blocks(std::FILE* file, uint64_t expected_size,
                      const std::function<bool(const unsigned char*, size_t)>& consume, uint64_t overlap_from) {
  if (expected_size < overlap_from) return read_inline(file, expected_size, consume);
  BlockRing ring;
  std::thread reader;
  try {
    reader = std::thread([&ring, file] { ring.fill(file); });
  } catch (const std::exception&) {
    return read_inline(file, expected_size, consume);  // no thread to spare: read in turn
  }
  uint64_t total = 0;
  bool ok = true;
  const unsigned char* data = nullptr;
  size_t size = 0;
  while (ring.next(data, size)) {
    total += size;
    ok = total <= expected_size && consume(data, size);
    ring.release();
    if (!ok) break;
  }
  ring.stop();
  reader.join();
  return ok && !ring.read_failed() && total == expected_size;
}

std::string sha256_of_open_file(std::FILE* file, uint64_t size) {
  std::setvbuf(file, nullptr, _IONBF, 0);  // the blocks are large already
  Sha256Hasher hasher;
  const bool read = read_file_blocks(file, size, [&hasher](const unsigned char* data, size_t n) {
    hasher.update(data, n);
    return true;
  });
  return read ? hasher.finish_hex() : std::string();
}

}  // namespace varnholt
