/*
 * Exercises content-defined chunking from single cuts up to a rebuilt file. Seeded random data is
 * cut with ChunkCutter, chunk_bytes and chunk_file, and the three must agree. The chunks of a new
 * file form a ChunkIndex; plan_chunked_update matches it against the chunks of an old copy and
 * yields pieces to copy or fetch. Plans are carried out by a small model in memory and by
 * assemble_from_chunks with servers that misbehave. The last test sends the index through its two
 * JSON forms and through damaged documents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/update/chunked_update.h"
#include "core/update/chunking.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// The C++ standard fixes the output of mt19937 for a given seed, so a seed names the same bytes on
// every platform. The tables of cut lengths below rest on that. Taking the low eight bits of each
// draw avoids the library distributions, whose results the standard leaves open.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Feeds the data to one cutter in blocks of at most `block` bytes and returns the chunk lengths.
// The cutter lives across the blocks, and so does `current`, because a chunk may begin in one
// block and end many blocks later.
std::vector<uint64_t> cut_lengths(const std::string& data, size_t block, const ChunkParams& params) {
  ChunkCutter cutter(params);
  std::vector<uint64_t> out;
  uint64_t current = 0;
  for (size_t pos = 0; pos < data.size(); pos += block) {
    const size_t n = std::min(block, data.size() - pos);
    size_t done = 0;
    while (done < n) {
      bool cut = false;
      // scan may stop inside the block, at a cut, so it is called again from the first byte it did
      // not use. The loop counts on it using at least one byte per call; otherwise `done` would
      // stand still.
      const size_t used = cutter.scan(bytes_of(data) + pos + done, n - done, cut);
      current += used;
      done += used;
      if (cut) {
        out.push_back(current);
        current = 0;
      }
    }
  }
  // The end of the data is no cut of its own, so the bytes after the last cut are added here. When
  // the data ends exactly on a cut, `current` is zero and no empty chunk is added.
  if (current) out.push_back(current);
  return out;
}

// Rebuilds the new file from the old bytes and the server's bytes, as a
// launcher following the plan would.
std::string apply_plan(const ChunkPlan& plan, const std::string& old_bytes, const std::string& server_bytes,
                       uint64_t* fetched) {
  std::string out;
  *fetched = 0;
  for (const ChunkPiece& p : plan.pieces) {
    // Pieces must follow one another in the new file without gap or overlap: each begins where the
    // output so far ends.
    EXPECT_EQ(p.offset, out.size());
    if (p.from_old) {
      out += old_bytes.substr(p.old_offset, p.length);
    } else {
      out += server_bytes.substr(p.offset, p.length);
      *fetched += p.length;
    }
  }
  return out;
}

TEST(Chunking, CutPointsDependOnlyOnTheBytes) {
  const std::string random = random_bytes(6 << 20, 1);
  // Both sets are published formats: launchers cut their old copies against
  // indexes that publishers wrote with either, so their cut points are fixed.
  const struct {
    const char* what;
    ChunkParams params;
    size_t bytes;  // of `random`
    // Lengths, not positions, with the tail included: the 23 of the first set add up to 6,291,456,
    // the whole 6 MiB, and the 15 of the small set to 262,144, which is 256 KiB.
    std::vector<uint64_t> cuts;
  } sets[] = {
      {"the first set", ChunkParams{}, random.size(),
       {377864, 355691, 307259, 146904, 189971, 306003, 254817, 196454, 406330, 330128, 266026, 227377,
        272345, 364228, 285120, 270323, 164525, 278671, 187793, 288272, 268842, 320460, 226053}},
      {"the small set", kSmallChunkParams, 256 << 10,
       {17060, 23851, 16921, 19672, 18709, 35729, 22209, 5300, 7089, 24905, 16447, 21585, 4479, 17261, 10927}},
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    const ChunkParams& params = set.params;
    const std::string data = random.substr(0, set.bytes);
    const auto whole = cut_lengths(data, data.size(), params);
    EXPECT_EQ(whole, set.cuts) << "the cut points of a published parameter set changed";
    // Neither 4093 nor 7 divides a power of two, so those block edges keep shifting against the
    // larger ones. In blocks of 7 bytes the first chunk of 377,864 bytes spans 53,981 blocks, and
    // state lost between two calls could move its cut.
    for (size_t block : {size_t{1} << 20, size_t{65536}, size_t{4093}, size_t{7}}) {
      EXPECT_EQ(cut_lengths(data, block, params), whole) << "blocks of " << block;
    }
    // Chunks hashed from memory and from a file agree with the cutter.
    const auto chunks = chunk_bytes(bytes_of(data), data.size(), params);
    ASSERT_EQ(chunks.size(), whole.size());
    test::TempDir dir;
    test::write_file(dir / "big.pak", data);
    std::vector<Chunk> from_file;
    ASSERT_TRUE(chunk_file(dir / "big.pak", params, from_file));
    ASSERT_EQ(from_file.size(), chunks.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, offset);
      EXPECT_EQ(chunks[i].length, whole[i]);
      EXPECT_EQ(chunks[i].sha256, test::sha256_hex_of(data.substr(offset, whole[i])));
      EXPECT_EQ(from_file[i].sha256, chunks[i].sha256);
      EXPECT_EQ(from_file[i].offset, chunks[i].offset);
      offset += whole[i];
    }
    // The vector starts with one chunk so that a failed call can be seen to leave it alone. A
    // missing file and a folder given in place of a file both count as failures.
    std::vector<Chunk> untouched{Chunk{}};
    EXPECT_FALSE(chunk_file(dir / "missing.pak", params, untouched));
    EXPECT_FALSE(chunk_file(dir.path(), params, untouched));
    EXPECT_EQ(untouched.size(), 1u);
  }
}

TEST(Chunking, ChunksStayWithinTheBounds) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"random", random_bytes(16 << 20, 2)},
      {"zeros (no content cut ever fires)", std::string(5 << 20, '\0')},
      {"short file", random_bytes(1000, 3)},
  };
  for (const ChunkParams& params : {ChunkParams{}, kSmallChunkParams}) {
    SCOPED_TRACE(params.avg_size);
    for (const auto& c : cases) {
      const auto chunks = chunk_bytes(bytes_of(c.data), c.data.size(), params);
      uint64_t total = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].length, params.max_size) << c.what;
        // The last chunk stops where the data stops and may be shorter than the minimum, so it is
        // held to the maximum alone.
        if (i + 1 < chunks.size()) {
          EXPECT_GE(chunks[i].length, params.min_size) << c.what;
        }
        total += chunks[i].length;
      }
      EXPECT_EQ(total, c.data.size()) << c.what;
    }
    // Random data is cut near the average size, not only at the bounds.
    const auto chunks = chunk_bytes(bytes_of(cases[0].data), cases[0].data.size(), params);
    const double mean = static_cast<double>(cases[0].data.size()) / chunks.size();
    // For an average of 262,144 bytes the mean must lie between 131,072 and 524,288, so the 16 MiB
    // must give more than 32 and fewer than 128 chunks.
    EXPECT_GT(mean, params.avg_size / 2.0);
    EXPECT_LT(mean, params.avg_size * 2.0);
    const auto at_max = std::count_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.length == params.max_size; });
    EXPECT_LT(at_max, static_cast<long>(chunks.size() / 4));
  }
}

TEST(Chunking, InsertionAtTheStartChangesAtMostTwoChunks) {
  const ChunkParams params;
  const std::string old_data = random_bytes(8 << 20, 4);
  const std::string new_data = random_bytes(100, 5) + old_data;
  const auto old_chunks = chunk_bytes(bytes_of(old_data), old_data.size(), params);
  const auto new_chunks = chunk_bytes(bytes_of(new_data), new_data.size(), params);
  std::set<std::string> old_digests;
  for (const auto& c : old_chunks) old_digests.insert(c.sha256);
  const auto changed = std::count_if(new_chunks.begin(), new_chunks.end(),
                                     [&](const Chunk& c) { return !old_digests.count(c.sha256); });
  // One chunk takes in the inserted bytes. The second is allowed for because the cuts may need a
  // chunk more to fall back on the old places.
  EXPECT_LE(changed, 2);
}

TEST(ChunkPlan, RebuildsTheNewFileFromOldChunksAndFetchedRanges) {
  const ChunkParams params;
  const std::string base = random_bytes(12 << 20, 6);
  std::string scattered = base;
  for (size_t at : {size_t{1} << 20, size_t{5} << 20, size_t{9} << 20}) scattered[at] ^= 0x5A;
  struct Case {
    const char* what;
    std::string old_bytes, new_bytes;
    // Largest part of the new file that may come from the server. The truncated copy holds 5 of 12
    // MiB, so at least 7/12, about 0.58, must be fetched; 0.65 leaves room for the chunk broken at
    // the end of the old copy.
    double max_fetch_share;
  };
  const Case cases[] = {
      {"scattered edits", base, scattered, 0.25},
      {"insertion near the start", base, base.substr(0, 300000) + random_bytes(100, 7) + base.substr(300000), 0.2},
      {"truncated old copy", base.substr(0, 5 << 20), base, 0.65},
      {"unrelated old copy", random_bytes(3 << 20, 8), base, 1.0},
      {"identical", base, base, 0.0},
  };
  for (const auto& c : cases) {
    ChunkIndex wanted{params, c.new_bytes.size(), chunk_bytes(bytes_of(c.new_bytes), c.new_bytes.size(), params)};
    const auto old_chunks = chunk_bytes(bytes_of(c.old_bytes), c.old_bytes.size(), params);
    const ChunkPlan plan = plan_chunked_update(old_chunks, wanted);
    uint64_t fetched = 0;
    EXPECT_EQ(apply_plan(plan, c.old_bytes, c.new_bytes, &fetched), c.new_bytes) << c.what;
    EXPECT_EQ(fetched, plan.fetch_bytes) << c.what;
    EXPECT_LE(plan.fetch_bytes, c.max_fetch_share * c.new_bytes.size()) << c.what;
    // Neighbouring pieces of one kind are merged into one.
    for (size_t i = 1; i < plan.pieces.size(); ++i) {
      const auto& a = plan.pieces[i - 1];
      const auto& b = plan.pieces[i];
      EXPECT_FALSE(!a.from_old && !b.from_old) << c.what << ": two adjacent ranges not merged";
      // Copied neighbours may stay apart when their sources do not touch in the old file. Only
      // where one source ends at the start of the next would a single copy have done.
      EXPECT_FALSE(a.from_old && b.from_old && a.old_offset + a.length == b.old_offset) << c.what;
    }
  }
}

TEST(ChunkPlan, ADigestNamedWithAnotherLengthIsFetched) {
  const ChunkParams params;
  const std::string old_bytes = random_bytes(1 << 20, 10);
  const auto old_chunks = chunk_bytes(bytes_of(old_bytes), old_bytes.size(), params);
  // The index names the digest of the first old chunk but claims one byte less for it, and its
  // size agrees with that claim. A lookup by digest alone would copy from the old file; the plan
  // has to fetch the piece instead.
  ChunkIndex wanted{params, old_chunks[0].length - 1u, {old_chunks[0]}};
  wanted.chunks[0].length -= 1;
  const ChunkPlan plan = plan_chunked_update(old_chunks, wanted);
  ASSERT_EQ(plan.pieces.size(), 1u);
  EXPECT_FALSE(plan.pieces[0].from_old);
  EXPECT_EQ(plan.fetch_bytes, wanted.size);
}

TEST(ChunkAssembly, WritesTheNewFileAndFailsOnAnythingShortOrLong) {
  const ChunkParams params;
  const std::string old_bytes = random_bytes(6 << 20, 11);
  // Fresh bytes go in at 2 MiB and one bit is flipped at 5 MiB, so the plan has to mix copied
  // pieces with fetched ranges.
  std::string new_bytes = old_bytes.substr(0, 2 << 20) + random_bytes(5000, 12) + old_bytes.substr(2 << 20);
  new_bytes[5 << 20] ^= 1;
  test::TempDir dir;
  test::write_file(dir / "old.pak", old_bytes);
  const ChunkIndex wanted{params, new_bytes.size(), chunk_bytes(bytes_of(new_bytes), new_bytes.size(), params)};
  std::vector<Chunk> old_chunks;
  ASSERT_TRUE(chunk_file(dir / "old.pak", params, old_chunks));
  // The plan is made once, from the intact old file. The case that cuts the file short does so
  // afterwards, as if it had changed between planning and building.
  const ChunkPlan plan = plan_chunked_update(old_chunks, wanted);

  enum class Server { honest, short_answer, long_answer, refuses };
  struct Case {
    const char* what;
    Server server;
    bool cancel;
    bool old_truncated;
    bool ok;
  };
  const Case cases[] = {
      {"honest server", Server::honest, false, false, true},
      {"a range one byte short", Server::short_answer, false, false, false},
      {"a range one byte long", Server::long_answer, false, false, false},
      {"a failed range", Server::refuses, false, false, false},
      {"cancelled", Server::honest, true, false, false},
      {"old copy cut short after planning", Server::honest, false, true, false},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so a truncated copy does not carry over to the next. Cut to 1
    // MiB, the file no longer holds the later ranges the plan copies.
    test::write_file(dir / "old.pak", c.old_truncated ? old_bytes.substr(0, 1 << 20) : old_bytes);
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    // Records the range before answering, so refused requests are noted as well. Otherwise it
    // passes on what the sink returned, which lets the assembler stop a transfer through its sink.
    const RangeFetch fetch = [&](uint64_t offset, uint64_t length, const ByteSink& sink) {
      asked.emplace_back(offset, length);
      if (c.server == Server::refuses) return false;
      std::string answer = new_bytes.substr(offset, length);
      // The fetch itself does not report that a byte is missing, so the shortage shows only if the
      // received bytes are counted against the range.
      if (c.server == Server::short_answer) answer.pop_back();
      if (c.server == Server::long_answer) answer.push_back('x');
      return sink(answer.data(), answer.size());
    };
    std::string out;
    std::atomic<bool> cancel{c.cancel};
    const ChunkedBuildResult r = assemble_from_chunks(
        plan, dir / "old.pak", [&](const char* d, size_t n) { return out.append(d, n), true; }, fetch, cancel);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(out, new_bytes) << c.what;
      EXPECT_EQ(r.fetched, plan.fetch_bytes) << c.what;
      EXPECT_EQ(r.copied + r.fetched, new_bytes.size()) << c.what;
      std::vector<std::pair<uint64_t, uint64_t>> expected;
      for (const auto& p : plan.pieces)
        if (!p.from_old) expected.emplace_back(p.offset, p.length);
      EXPECT_EQ(asked, expected) << c.what << ": only the missing ranges are asked for";
      EXPECT_LT(plan.fetch_bytes, new_bytes.size() / 4) << c.what;
    } else {
      EXPECT_FALSE(r.error.empty()) << c.what;
      // What was written before the failure must be a beginning of the new file. An empty output
      // passes, and one longer than the new file fails, because compare then sees texts of unequal
      // length.
      EXPECT_EQ(new_bytes.compare(0, out.size(), out), 0) << c.what << ": no byte beyond a range is written";
    }
  }
}

TEST(ChunkIndex, RoundTripsAndRejectsWhatDoesNotDescribeTheFile) {
  const ChunkParams params;
  const std::string data = random_bytes(3 << 20, 9);
  const ChunkIndex index{params, data.size(), chunk_bytes(bytes_of(data), data.size(), params)};
  ChunkIndex back;
  ASSERT_TRUE(read_chunk_index(chunk_index_json(index), back, nullptr));
  EXPECT_EQ(back.size, index.size);
  ASSERT_EQ(back.chunks.size(), index.chunks.size());
  EXPECT_EQ(back.chunks.back().sha256, index.chunks.back().sha256);
  EXPECT_EQ(back.params.avg_size, params.avg_size);
  // The compact form reads back to the same index, and is well under half
  // the size of the first.
  const ChunkIndex small{kSmallChunkParams, data.size(), chunk_bytes(bytes_of(data), data.size(), kSmallChunkParams)};
  ChunkIndex compact_back;
  const std::string compact = compact_chunk_index_json(small);
  ASSERT_TRUE(read_chunk_index(compact, compact_back, nullptr));
  EXPECT_TRUE(compact_back.params == kSmallChunkParams);
  EXPECT_EQ(compact_back.size, small.size);
  ASSERT_EQ(compact_back.chunks.size(), small.chunks.size());
  for (size_t i = 0; i < small.chunks.size(); ++i) {
    // The compact form carries no offsets, so the reader has to get them back by adding up the
    // lengths.
    EXPECT_EQ(compact_back.chunks[i].offset, small.chunks[i].offset);
    EXPECT_EQ(compact_back.chunks[i].length, small.chunks[i].length);
    EXPECT_EQ(compact_back.chunks[i].sha256, small.chunks[i].sha256);
  }
  EXPECT_LT(compact.size(), chunk_index_json(small).size() / 2);

  // Sixty-four hex digits `a` stand for 32 bytes of 0xAA. Cut into groups of six bits for base64
  // they read 101010, the letter q, until the last two bytes, which end in "qqo=". That is why
  // `d64` below names the same digest.
  const std::string d(64, 'a');
  const std::string set = R"("chunking":{"version":1,"min":65536,"avg":262144,"max":1048576})";
  auto doc = [&](const std::string& rest) { return "{" + set + "," + rest + "}"; };
  // The compact form of one chunk of 10 bytes whose digest is `d`.
  const std::string d64 = std::string(40, 'q') + "qqo=";
  // Several entries are built to get past a weaker check. 4295229440 is 2^32 + 262144 and
  // 4294967306 is 2^32 + 10, so a reader that first narrowed numbers to 32 bits would take them
  // for good values. In the gap case the second chunk ends at 11 + 9 = 20, the stated size, so
  // looking at the end alone would miss the hole. The zero-length chunk agrees with its size of 0
  // and needs a rule of its own. Forty characters of base64 hold 30 bytes, two short of a digest.
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"no parameter set", R"({"size":0,"chunks":[]})"},
      {"unknown version", R"({"chunking":{"version":2,"min":65536,"avg":262144,"max":1048576},"size":0,"chunks":[]})"},
      {"average not a power of two", R"({"chunking":{"version":1,"min":65536,"avg":262000,"max":1048576},"size":0,"chunks":[]})"},
      {"average above 2^31", R"({"chunking":{"version":1,"min":65536,"avg":2629999944,"max":1048576},"size":0,"chunks":[]})"},
      {"average that is a known one only in its low 32 bits",
       R"({"chunking":{"version":1,"min":65536,"avg":4295229440,"max":1048576},"size":0,"chunks":[]})"},
      {"minimum that is a known one only in its low 32 bits",
       R"({"chunking":{"version":1,"min":4295032832,"avg":262144,"max":1048576},"size":0,"chunks":[]})"},
      {"size missing", doc(R"("chunks":[])")},
      {"gap between chunks", doc(R"("size":20,"chunks":[{"offset":0,"length":10,"sha256":")" + d +
                                 R"("},{"offset":11,"length":9,"sha256":")" + d + R"("}]})")},
      {"sizes do not add up", doc(R"("size":20,"chunks":[{"offset":0,"length":10,"sha256":")" + d + R"("}])")},
      {"longer than the file", doc(R"("size":5,"chunks":[{"offset":0,"length":10,"sha256":")" + d + R"("}])")},
      {"zero length", doc(R"("size":0,"chunks":[{"offset":0,"length":0,"sha256":")" + d + R"("}])")},
      {"over the maximum", doc(R"("size":2000000,"chunks":[{"offset":0,"length":2000000,"sha256":")" + d + R"("}])")},
      {"negative length", doc(R"("size":10,"chunks":[{"offset":0,"length":-10,"sha256":")" + d + R"("}])")},
      {"upper-case digest", doc(R"("size":10,"chunks":[{"offset":0,"length":10,"sha256":")" + std::string(64, 'A') + R"("}])")},
      {"short digest", doc(R"("size":10,"chunks":[{"offset":0,"length":10,"sha256":"abc"}])")},
      {"an entry that is not an object", doc(R"("size":0,"chunks":[5])")},
      {"an entry without a digest", doc(R"("size":10,"chunks":[{"offset":0,"length":10}])")},
      {"a digest that is not a text", doc(R"("size":10,"chunks":[{"offset":0,"length":10,"sha256":7}])")},
      {"a length past 32 bits", doc(R"("size":4294967306,"chunks":[{"offset":0,"length":4294967306,"sha256":")" +
                                    d + R"("}])")},
      {"a repeated member: the last one counts", doc(R"("size":10,"chunks":[{"offset":0,"length":10,"sha256":")" + d +
                                                     R"(","length":-1}])")},
      {"a parameter set given again without its sizes", doc(R"("size":0,"chunks":[],"chunking":{"version":1})")},
      {"compact: digests that are not base64", doc(R"("size":10,"lengths":[10],"digests":")" + std::string(43, '*') + R"(=")")},
      {"compact: a digest short", doc(R"("size":10,"lengths":[10],"digests":")" + d64.substr(0, 40) + R"(")")},
      {"compact: one digest for two lengths", doc(R"("size":20,"lengths":[10,10],"digests":")" + d64 + R"(")")},
      {"compact: lengths without digests", doc(R"("size":10,"lengths":[10])")},
      {"compact: digests without lengths", doc(R"("size":10,"digests":")" + d64 + R"(")")},
      {"compact: a length that is not a number", doc(R"("size":10,"lengths":["10"],"digests":")" + d64 + R"(")")},
      {"compact: lengths that do not add up", doc(R"("size":11,"lengths":[10],"digests":")" + d64 + R"(")")},
      {"compact: a length over the maximum", doc(R"("size":2000000,"lengths":[2000000],"digests":")" + d64 + R"(")")},
      {"compact: padding inside the text", doc(R"("size":10,"lengths":[10],"digests":"qq==)" + d64 + R"(")")},
      {"both forms at once", doc(R"("size":10,"lengths":[10],"digests":")" + d64 + R"(","chunks":[{"offset":0,"length":10,"sha256":")" + d + R"("}])")},
  };
  for (const auto& [what, text] : bad) {
    ChunkIndex untouched;
    // 77 is a marker: a rejected document must leave the caller's index as it was, so nothing may
    // be stored there before the whole text has passed.
    untouched.size = 77;
    std::string error;
    EXPECT_FALSE(read_chunk_index(text, untouched, &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
    EXPECT_EQ(untouched.size, 77u) << what;
  }
  // Members in any order, unknown ones (nested values too) passed over, a
  // repeated member counted by its last occurrence.
  const std::string entry = R"({"offset":0,"length":10,"sha256":")" + d + R"("})";
  // Each text describes the same file, one chunk of 10 bytes with digest `d`, so one set of checks
  // serves them all. Where the chunks come before the parameter set, their lengths cannot be held
  // against the maximum until the rest is read. A repeated list replaces the first; adding to it
  // would give two chunks.
  const std::pair<const char*, std::string> good[] = {
      {"plain", doc(R"("size":10,"chunks":[)" + entry + "]")},
      {"chunks before the parameter set", R"({"chunks":[)" + entry + R"(],"size":10,)" + set + "}"},
      {"unknown members", doc(R"("extra":{"chunks":[1],"size":3},"size":10,"chunks":[{"note":{"length":1},"offset":0,)"
                              R"("length":10,"sha256":")" + d + R"("}])")},
      {"a repeated size", doc(R"("size":3,"chunks":[)" + entry + R"(],"size":10)")},
      {"a repeated list", doc(R"("size":10,"chunks":[{"offset":0,"length":5,"sha256":")" + d + R"("}],"chunks":[)" +
                              entry + "]")},
      {"compact", doc(R"("size":10,"lengths":[10],"digests":")" + d64 + R"(")")},
      {"compact, members in another order", R"({"digests":")" + d64 + R"(","size":10,)" + set + R"(,"lengths":[10]})"},
  };
  for (const auto& [what, text] : good) {
    ChunkIndex ok;
    std::string error;
    EXPECT_TRUE(read_chunk_index(text, ok, &error)) << what << ": " << error;
    EXPECT_EQ(ok.size, 10u) << what;
    ASSERT_EQ(ok.chunks.size(), 1u) << what;
    EXPECT_EQ(ok.chunks[0].length, 10u) << what;
    EXPECT_EQ(ok.chunks[0].sha256, d) << what;
  }
}

}  // namespace
}  // namespace varnholt
