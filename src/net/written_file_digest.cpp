#include "net/written_file_digest.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net/sha256.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// Read back in steps of this much: the helper wakes once per step at most.
constexpr size_t kStepBytes = 256 * 1024;

}  // namespace

struct WrittenFileDigest::State {
  explicit State(std::FILE* file, std::filesystem::path p) : path(std::move(p)), reader(file) {}

  const std::filesystem::path path;
  Sha256Hasher hasher;
  WrittenFileReader reader;
  uint64_t end = 0;  // the writer's: where the file ends
  bool spent = false;
  bool failed = false;  // set by the helper while it runs, read after the join

  // Shared with the helper. The writer stores `published` and then looks at
  // `sleeping`; the helper stores `sleeping` and then looks at `published`
  // again (all sequentially consistent), so one of them always sees the
  // other: the writer takes the lock to wake the helper only when it sleeps
  // and the step it waits for is there.
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> wake_at{0};
  std::atomic<bool> sleeping{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;    // under `mutex`: read to `published` and end
  bool abandoned = false;  // under `mutex`: end at once
  std::thread helper;

  // Reads [read, to) back and digests it; false on a short or failed read.
  bool digest_range(uint64_t& read, uint64_t to, std::vector<unsigned char>& buffer) {
    while (read < to) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - read));
      const int64_t got = reader.read_at(read, buffer.data(), want);
      if (got <= 0) return false;
      hasher.update(buffer.data(), static_cast<size_t>(got));
      read += static_cast<uint64_t>(got);
    }
    return true;
  }

  void follow() {
    std::vector<unsigned char> buffer(kStepBytes);
    uint64_t read = 0;
    for (;;) {
      uint64_t to = published.load();
      bool last = false;
      if (to - read < kStepBytes) {
        std::unique_lock<std::mutex> lock(mutex);
        wake_at.store(read + kStepBytes);
        sleeping.store(true);
        for (;;) {
          to = published.load();
          if (abandoned || closing || to - read >= kStepBytes) break;
          changed.wait(lock);
        }
        sleeping.store(false);
        if (abandoned) return;
        last = closing;
      }
      if (!digest_range(read, to, buffer)) {
        failed = true;
        return;
      }
      if (last) return;
    }
  }

  void stop(bool abandon) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
      abandoned = abandon;
    }
    changed.notify_all();
    helper.join();
    reader.close();  // before the file is renamed
  }

  // The first `size` bytes of the file by name, for a file nothing follows.
  bool digest_prefix(uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1024 * 1024);
    uint64_t left = size;
    while (in && left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      in.read(block.data(), static_cast<std::streamsize>(want));
      const size_t got = static_cast<size_t>(in.gcount());
      hasher.update(block.data(), got);
      left -= got;
      if (got < want) break;
    }
    return left == 0;
  }
};

WrittenFileDigest::WrittenFileDigest(std::FILE* file, const std::filesystem::path& path, bool follow)
    : state_(std::make_unique<State>(follow ? file : nullptr, path)) {
  if (!state_->reader.ok()) return;
  try {
    state_->helper = std::thread([s = state_.get()] { s->follow(); });
  } catch (const std::exception&) {
    state_->reader.close();  // no helper: the writer's thread digests
  }
}

WrittenFileDigest::~WrittenFileDigest() {
  if (state_->helper.joinable()) state_->stop(true);
}

bool WrittenFileDigest::kept(uint64_t size) {
  State& s = *state_;
  if (s.helper.joinable()) {
    wrote(nullptr, 0, size);
    return true;
  }
  s.end = size;
  return s.digest_prefix(size);
}

void WrittenFileDigest::wrote(const void* data, size_t n, uint64_t end) {
  State& s = *state_;
  s.end = end;
  if (!s.helper.joinable()) {
    s.hasher.update(data, n);
    return;
  }
  s.published.store(end);
  if (s.sleeping.load() && end >= s.wake_at.load()) {
    { std::lock_guard<std::mutex> lock(s.mutex); }
    s.changed.notify_one();
  }
}

std::string WrittenFileDigest::finish_hex() {
  State& s = *state_;
  if (s.spent) return {};
  s.spent = true;
  if (s.helper.joinable()) {
    s.published.store(s.end);
    s.stop(false);
    if (s.failed) return {};
  }
  return s.hasher.finish_hex();
}

}  // namespace varnholt
