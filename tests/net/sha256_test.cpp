#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "net/file_blocks.h"
#include "net/sha256.h"
#include "net/written_file_digest.h"
#include "platform/files.h"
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

// The block reader behind the digests, read in turn and with the helper
// thread: every byte once and in order, and a file whose length is not the
// one it had when opened (cut short or grown while read) fails.
TEST(FileBlocks, WholeFileInOrderAndLengthMustMatch) {
  constexpr uint64_t B = kFileBlockSize;
  struct Case {
    uint64_t size;
    int64_t expected_delta;  // expected_size = size + delta
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},      {1, 0, true},      {B - 1, 0, true}, {B, 0, true},        {B + 1, 0, true},
      {5 * B + 7, 0, true}, {5 * B + 7, 1, false}, {5 * B + 7, -1, false}, {B, B, false}, {0, 3, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 253);
    test::write_file(dir / "f.bin", content);
    for (const uint64_t overlap_from : {std::numeric_limits<uint64_t>::max(), uint64_t{0}}) {
      FILE* f = std::fopen((dir / "f.bin").string().c_str(), "rb");
      ASSERT_NE(f, nullptr);
      std::string seen;
      const bool ok = read_file_blocks(
          f, c.size + c.expected_delta,
          [&](const unsigned char* d, size_t n) {
            seen.append(reinterpret_cast<const char*>(d), n);
            return true;
          },
          overlap_from);
      std::fclose(f);
      const std::string what = std::to_string(c.size) + "+" + std::to_string(c.expected_delta) +
                               (overlap_from == 0 ? " overlapped" : " in turn");
      EXPECT_EQ(ok, c.ok) << what;
      if (c.ok) {
        EXPECT_EQ(seen, content) << what;
      }
    }
  }
}

// A caller slower than the disk: the helper thread fills the ring and waits,
// never reading further ahead than the ring holds, and goes on once the
// caller has freed room; every byte still arrives once and in order.
TEST(FileBlocks, AFullRingWaitsForTheCaller) {
  constexpr uint64_t B = kFileBlockSize;
  const uint64_t size = (3 * kFileBlocksAhead + 1) * B + 5;
  std::string content(size, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 13) % 251);
  test::TempDir dir;
  test::write_file(dir / "f.bin", content);
  FILE* f = std::fopen((dir / "f.bin").string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string seen;
  uint64_t block = 0;
  bool filled = false;
  const bool ok = read_file_blocks(
      f, size,
      [&](const unsigned char* d, size_t n) {
        // The file position is where the helper thread has read to.
        if (block == 0) filled = test::wait_until([&] { return std::ftell(f) == long(kFileBlocksAhead * B); });
        EXPECT_LE(static_cast<uint64_t>(std::ftell(f)), (block + kFileBlocksAhead) * B) << "block " << block;
        seen.append(reinterpret_cast<const char*>(d), n);
        ++block;
        return true;
      },
      0);
  std::fclose(f);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(filled) << "the ring filled while the first block was held";
  EXPECT_TRUE(seen == content);
}

TEST(FileBlocks, ConsumerFailureStopsTheRead) {
  test::TempDir dir;
  test::write_file(dir / "f.bin", std::string(8 * kFileBlockSize, 'x'));
  for (const uint64_t overlap_from : {std::numeric_limits<uint64_t>::max(), uint64_t{0}}) {
    FILE* f = std::fopen((dir / "f.bin").string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int calls = 0;
    EXPECT_FALSE(read_file_blocks(
        f, 8 * kFileBlockSize, [&](const unsigned char*, size_t) { return ++calls < 2; }, overlap_from));
    std::fclose(f);
    EXPECT_EQ(calls, 2);
  }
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

std::string digest_of(const std::string& data) {
  Sha256Hasher h;
  h.update(data.data(), data.size());
  return h.finish_hex();
}

// A file written in pieces (each flushed, then handed over), after `kept`
// bytes an earlier run left, gives the digest of the whole file, whether a
// helper reads it back or the pieces are digested as they come; around the
// helper's read step too, and through a rename while it is written.
TEST(WrittenFileDigest, FileWrittenInPiecesGivesTheDigestOfTheWhole) {
  std::string data(3 * 1024 * 1024 + 4321, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) % 251);
  const std::string whole = digest_of(data);
  struct Case {
    size_t kept, piece;
    bool renamed;  // the file takes another name halfway
  } const cases[] = {{0, 16384, false}, {0, 1000003, false}, {0, data.size(), false}, {0, 256 * 1024, true},
                     {1024 * 1024 + 7, 16384, false}, {data.size(), 16384, false}};
  for (bool follow : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "kept " << c.kept << ", pieces of " << c.piece << (follow ? ", followed" : "")
                                      << (c.renamed ? ", renamed" : ""));
      test::TempDir dir;
      const std::filesystem::path path = dir / "f.bin.part";
      test::write_file(path, data.substr(0, c.kept));
      uint64_t size = 0;
      std::FILE* file = open_kept_file_for_append(path, size);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(size, c.kept);
      WrittenFileDigest digest(file, path, follow);
      ASSERT_TRUE(digest.kept(c.kept));
      for (size_t pos = c.kept; pos < data.size(); pos += c.piece) {
        const size_t n = std::min(c.piece, data.size() - pos);
        ASSERT_EQ(std::fwrite(data.data() + pos, 1, n, file), n);
        ASSERT_EQ(std::fflush(file), 0);
        digest.wrote(data.data() + pos, n, pos + n);
        if (c.renamed && pos < data.size() / 2 && pos + n >= data.size() / 2) {
          // Windows keeps the name of a file open for writing: there the
          // rename is refused and the file simply goes on.
          std::error_code ec;
          std::filesystem::rename(path, dir / "moved.part", ec);
          if (!ec) test::write_file(path, "another file at the old name");
        }
      }
      std::fclose(file);
      EXPECT_EQ(digest.finish_hex(), whole);
      EXPECT_EQ(digest.finish_hex(), "") << "a spent digest gives no digest";
    }
  }
  test::TempDir dir;
  std::FILE* empty_file = create_fresh_file(dir / "empty.part");
  ASSERT_NE(empty_file, nullptr);
  WrittenFileDigest empty(empty_file, dir / "empty.part", true);
  std::fclose(empty_file);
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::FILE* abandoned_file = create_fresh_file(dir / "abandoned.part");
  WrittenFileDigest abandoned(abandoned_file, dir / "abandoned.part", true);  // ended without a digest: joined
  abandoned.wrote(data.data(), 0, 0);
  std::fclose(abandoned_file);
}

// What a followed file holds is what is digested: bytes that are not in the
// file (it was cut short under the writer) fail the digest rather than being
// taken from what the writer handed over.
TEST(WrittenFileDigest, FileCutShortUnderTheWriterGivesNoDigest) {
  const std::string data(1024 * 1024, 'x');
  test::TempDir dir;
  const std::filesystem::path path = dir / "f.bin.part";
  std::FILE* file = create_fresh_file(path);
  ASSERT_NE(file, nullptr);
  WrittenFileDigest digest(file, path, true);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  ASSERT_EQ(std::fflush(file), 0);
  std::filesystem::resize_file(path, data.size() / 2);
  digest.wrote(data.data(), data.size(), data.size());
  std::fclose(file);
  EXPECT_EQ(digest.finish_hex(), "");
}

}  // namespace
}  // namespace varnholt
