#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/answer_body.h"

namespace varnholt {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Without a declared length the memory held never passes the cap, whatever
// the pieces; the joined answer is the bytes in order, in one exact buffer.
TEST(AnswerBody, WithoutALengthNeverHoldsMoreThanTheCap) {
  struct Case {
    uint64_t cap;
    size_t total;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {1000000, 1000000, 16384}, {1000000, 999999, 1}, {3 * 65536 + 7, 3 * 65536 + 7, 65536},
      {0, 700000, 4096},  // no cap: held stays within twice the bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + ", " + std::to_string(c.total) + " bytes");
    const std::string data = pattern(c.total);
    std::string out;
    AnswerBody<std::string> body(out, c.cap);
    for (size_t pos = 0; pos < data.size(); pos += c.piece) {
      body.append(data.data() + pos, std::min(c.piece, data.size() - pos));
      if (c.cap != 0) {
        ASSERT_LE(body.held(), c.cap) << "after " << pos;
      }
      ASSERT_LE(body.held(), 2 * body.size() + 65536);
    }
    EXPECT_EQ(body.size(), c.total);
    body.finish();
    EXPECT_EQ(out, data);
    EXPECT_LE(out.capacity(), c.total + 15) << "one buffer of the exact size";
  }
}

// A declared length is reserved once and the answer lands in that buffer.
TEST(AnswerBody, DeclaredLengthIsReservedOnce) {
  const std::string data = pattern(300000);
  std::vector<uint8_t> out;
  AnswerBody<std::vector<uint8_t>> body(out, 1000000);
  body.expect(data.size());
  const uint8_t* first = out.data();
  EXPECT_GE(out.capacity(), data.size());
  for (size_t pos = 0; pos < data.size(); pos += 5000) {
    body.append(data.data() + pos, std::min<size_t>(5000, data.size() - pos));
    ASSERT_EQ(out.size(), std::min(pos + 5000, data.size())) << "the bytes land in the buffer as they come";
  }
  body.finish();
  EXPECT_EQ(out.data(), first) << "never moved to a larger buffer";
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
}

}  // namespace
}  // namespace varnholt
