#pragma once
// The bytes of an in-memory answer, gathered so that the memory held never
// exceeds the answer's cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace varnholt {

// With a declared length the answer goes straight into `Out` (a std::string
// or a std::vector of bytes), reserved once to that length. Without one it is
// gathered in blocks, each at most as large as all before it together and
// none past the cap, and joined into `Out` with one allocation of the exact
// size when it is complete: a buffer growing by doubling would hold up to
// twice the cap (and the old and the new buffer at once) for an answer that
// is then refused anyway.
template <class Out>
class AnswerBody {
 public:
  // `cap` 0: no cap.
  AnswerBody(Out& out, uint64_t cap) : out_(out), cap_(cap) {}

  // The declared length of an answer that will be taken: held in `out`
  // directly, reserved once. A reservation that cannot be made leaves the
  // blocks to gather it.
  void expect(uint64_t length) noexcept {
    if (length == 0 || !blocks_.empty() || size_ != 0) return;
    try {
      out_.reserve(static_cast<size_t>(length));
      direct_ = true;
    } catch (...) {
    }
  }

  void append(const char* data, size_t n) {
    size_ += n;
    if (direct_) {
      put(out_, data, n);
      return;
    }
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        // Each new block doubles what is held, within the cap.
        uint64_t room = std::max<uint64_t>(kFirstBlock, held_);
        if (cap_ != 0) room = std::min<uint64_t>(room, cap_ > held_ ? cap_ - held_ : 0);
        room = std::max<uint64_t>(room, n > kFirstBlock ? kFirstBlock : n);
        blocks_.emplace_back();
        blocks_.back().reserve(static_cast<size_t>(room));
        held_ += room;
      }
      std::vector<char>& b = blocks_.back();
      const size_t take = std::min(n, b.capacity() - b.size());
      b.insert(b.end(), data, data + take);
      data += take;
      n -= take;
    }
  }

  uint64_t size() const { return size_; }
  // The memory reserved for the bytes so far.
  uint64_t held() const { return direct_ ? out_.capacity() : held_; }

  // Moves the gathered bytes into `out` (already there with a declared
  // length).
  void finish() {
    if (direct_) return;
    out_.clear();
    out_.reserve(static_cast<size_t>(size_));
    while (!blocks_.empty()) {
      put(out_, blocks_.front().data(), blocks_.front().size());
      blocks_.pop_front();  // each block is given back once copied
    }
    held_ = 0;
  }

 private:
  // Appends in place (a string's insert from iterators would copy them into
  // a temporary first).
  static void put(std::string& out, const char* data, size_t n) { out.append(data, n); }
  static void put(std::vector<uint8_t>& out, const char* data, size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
  }

  static constexpr uint64_t kFirstBlock = 64 * 1024;
  Out& out_;
  const uint64_t cap_;
  bool direct_ = false;
  uint64_t size_ = 0;
  uint64_t held_ = 0;  // capacity of the blocks
  std::deque<std::vector<char>> blocks_;
};

}  // namespace varnholt
