#include <gtest/gtest.h>

#include "net/sha256.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

TEST(Sha256File, StandardMessagesAndBlockBoundaries) {
  std::string pattern(65536 * 3, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  struct Case {
    const char* what;
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"exactly 3 x 65536 bytes", pattern, "11e854215bcfa5e4643afc5f40018131e35c127dd2baed9685f76431d1a9ea7b"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "f.bin", c.content);
    std::string got = sha256_file_hex(dir / "f.bin");
    EXPECT_EQ(got, c.digest) << c.what;
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << "only lower-case hex";
  }
}

TEST(Sha256File, FolderAndMissingFileGiveEmpty) {
  test::TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir.path()), "");
  EXPECT_EQ(sha256_file_hex(dir / "missing.bin"), "");
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

TEST(Sha256Hasher, PiecesGiveTheDigestOfTheWhole) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 253);
  test::TempDir dir;
  test::write_file(dir / "f.bin", data);
  const std::string whole = sha256_file_hex(dir / "f.bin");
  for (size_t piece : {size_t{1}, size_t{63}, size_t{65536}, data.size()}) {
    Sha256Hasher h;
    for (size_t pos = 0; pos < data.size(); pos += piece) h.update(data.data() + pos, std::min(piece, data.size() - pos));
    EXPECT_EQ(h.finish_hex(), whole) << "pieces of " << piece;
  }
  Sha256Hasher empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.finish_hex(), "") << "a spent hasher gives no digest";
}

}  // namespace
}  // namespace varnholt
