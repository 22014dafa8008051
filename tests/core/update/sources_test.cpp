// The planner of an update's sources: which places are asked for an object,
// in which order, and what a fault of one of them changes for the cycle.
#include <gtest/gtest.h>

#include <thread>

#include "core/update/sources.h"

namespace varnholt {
namespace {

using std::chrono::milliseconds;

// Sixty-four characters, the length of a SHA-256 in hex. The "aa" directory in kEntry is its first
// two characters, so the mirror paths expected below use the same directory.
const std::string kSha(64, 'a');
const std::string kEntry = "http://origin.test/objects/aa/" + kSha;

// Keeps just the URLs, so that one comparison checks both the order and which sources were left
// out. Health and id are checked apart from it.
std::vector<std::string> urls(const std::vector<SourceChoice>& c) {
  std::vector<std::string> out;
  for (const SourceChoice& s : c) out.push_back(s.url);
  return out;
}

Source mirror(const std::string& base, uint32_t weight = 1) { return {SourceKind::mirror, base, weight, nullptr}; }

TEST(SourcePlannerTest, CandidatesNameEachSourcesPathInOrder) {
  // One list holds kSha and the other only "b", so the two peers of the table differ in whether
  // they can be asked for kSha.
  auto held = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{kSha});
  auto other = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"b"});
  struct Case {
    const char* name;
    std::vector<Source> sources;
    std::string sha;
    std::vector<std::string> want;
  };
  // `want` is the full list in order. Mirror paths carry the two-character directory and peer
  // paths do not, and a base with or without its closing slash gives the same single slash.
  const std::vector<Case> cases = {
      {"no sources: the entry's own URL alone", {}, kSha, {kEntry}},
      {"mirrors after the origin, with and without a closing slash",
       {mirror("http://m1.test/tree/"), mirror("http://m2.test/tree")},
       kSha,
       {kEntry, "http://m1.test/tree/objects/aa/" + kSha, "http://m2.test/tree/objects/aa/" + kSha}},
      {"a heavier mirror first",
       {mirror("http://m1.test/", 1), mirror("http://m2.test/", 3)},
       kSha,
       {kEntry, "http://m2.test/objects/aa/" + kSha, "http://m1.test/objects/aa/" + kSha}},
      {"a peer that holds the object comes first, one that does not is not asked",
       {mirror("http://m1.test/"), {SourceKind::peer, "http://10.0.0.2:7000", 1, held},
        {SourceKind::peer, "http://10.0.0.3:7000/", 1, other}},
       kSha,
       {"http://10.0.0.2:7000/objects/" + kSha, kEntry, "http://m1.test/objects/aa/" + kSha}},
      {"a peer without a list is asked for anything",
       {{SourceKind::peer, "http://10.0.0.2:7000", 1, nullptr}},
       kSha,
       {"http://10.0.0.2:7000/objects/" + kSha, kEntry}},
      {"a digest that is no object name is asked of the origin alone",
       {mirror("http://m1.test/"), {SourceKind::peer, "http://10.0.0.2:7000", 1, nullptr}},
       "../../etc/passwd",
       {kEntry}},
      {"a base that is no http URL is dropped", {mirror("file:///etc/"), mirror("ftp://m.test/")}, kSha, {kEntry}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new planner for each row, so no measured speed or fault carries over. With nothing
    // demoted, each candidate has to be healthy.
    const SourcePlanner planner(c.sources);
    const std::vector<SourceChoice> got = planner.candidates(kEntry, c.sha);
    EXPECT_EQ(urls(got), c.want);
    for (const SourceChoice& s : got) EXPECT_TRUE(s.healthy);
    // Id 0 belongs to the origin. Rows where a peer comes first skip this check, since their front
    // is another source.
    if (!got.empty() && got.front().url == kEntry) {
      EXPECT_EQ(got.front().id, 0u);
    }
  }
}

TEST(SourcePlannerTest, FaultsReorderForTheCycleAndWrongBytesLeaveASourceOut) {
  // Ids follow the constructor's order after the origin: 0 is the origin, 1 is m1 and 2 is m2.
  // demote() and delivered() take these ids.
  SourcePlanner planner({mirror("http://m1.test/"), mirror("http://m2.test/")});
  const std::string m1 = "http://m1.test/objects/aa/" + kSha, m2 = "http://m2.test/objects/aa/" + kSha;
  // A stall only moves the origin behind the healthy mirrors; it stays in the list as a last
  // resort.
  planner.demote(0, SourceFault::stalled);
  std::vector<SourceChoice> c = planner.candidates(kEntry, kSha);
  EXPECT_EQ(urls(c), (std::vector<std::string>{m1, m2, kEntry}));
  EXPECT_FALSE(c.back().healthy);
  EXPECT_TRUE(planner.demoted(0));

  planner.demote(1, SourceFault::wrong_bytes);
  c = planner.candidates(kEntry, kSha);
  EXPECT_EQ(urls(c), (std::vector<std::string>{m2, kEntry}));
  // For every object, not only the one it lied about.
  const std::string sha2(64, 'b');
  // The directory follows the digest asked for, here "bb", while the origin's URL is passed
  // through as given.
  EXPECT_EQ(urls(planner.candidates("http://origin.test/x", sha2)),
            (std::vector<std::string>{"http://m2.test/objects/bb/" + sha2, "http://origin.test/x"}));

  // Every source demoted: still asked, in the same order, none left out but the liar.
  planner.demote(2, SourceFault::not_found);
  // With m2 demoted too, no healthy source is left to go ahead of the origin, so the order turns
  // from m2, origin back to origin, m2.
  c = planner.candidates(kEntry, kSha);
  EXPECT_EQ(urls(c), (std::vector<std::string>{kEntry, m2}));
  for (const SourceChoice& s : c) EXPECT_FALSE(s.healthy);
  // Wrong bytes also remove a source that was already demoted, the origin included, so a caller
  // must be ready for an empty list.
  planner.demote(0, SourceFault::wrong_bytes);
  planner.demote(2, SourceFault::wrong_bytes);
  EXPECT_TRUE(planner.candidates(kEntry, kSha).empty());
}

TEST(SourcePlannerTest, FasterSourcesComeFirstAndBytesAreCountedByKind) {
  SourcePlanner planner({mirror("http://m1.test/"), mirror("http://m2.test/"),
                         {SourceKind::peer, "http://10.0.0.2:7000", 1, nullptr}});
  // The mirrors measure 1 MiB/s and 4 MiB/s. The peer and the origin take the first two places, so
  // index 2 is the preferred mirror.
  planner.delivered(1, 1 << 20, milliseconds(1000));
  planner.delivered(2, 4 << 20, milliseconds(1000));
  EXPECT_EQ(urls(planner.candidates(kEntry, kSha))[2], "http://m2.test/objects/aa/" + kSha);
  // Weight scales the measured speed: 1 MiB/s at weight 5 beats 4 MiB/s at 1.
  SourcePlanner weighted({mirror("http://m1.test/", 5), mirror("http://m2.test/", 1)});
  // Speed times weight gives 5 for m1 and 4 for m2. Without a peer, the first mirror is at index
  // 1.
  weighted.delivered(1, 1 << 20, milliseconds(1000));
  weighted.delivered(2, 4 << 20, milliseconds(1000));
  EXPECT_EQ(urls(weighted.candidates(kEntry, kSha))[1], "http://m1.test/objects/aa/" + kSha);

  // Id 3 is the peer, after both mirrors. Bytes add up over sources of one kind: the mirrors' 1
  // MiB and 4 MiB make 5 << 20.
  planner.delivered(0, 100, milliseconds(1));
  planner.delivered(3, 7, milliseconds(1));
  EXPECT_EQ(planner.bytes_from(SourceKind::origin), 100u);
  EXPECT_EQ(planner.bytes_from(SourceKind::mirror), 5u << 20);
  EXPECT_EQ(planner.bytes_from(SourceKind::peer), 7u);
  planner.delivered(9, 1, milliseconds(1));  // no such source: ignored
  planner.demote(9, SourceFault::refused);
  EXPECT_EQ(planner.bytes_from(SourceKind::peer), 7u);
  planner.demote(3, SourceFault::wrong_bytes);
  EXPECT_EQ(planner.bytes_from(SourceKind::peer), 0u) << "nothing a liar sent is counted as received";
}

// The download workers share one planner.
TEST(SourcePlannerTest, WorkersShareThePlanner) {
  SourcePlanner planner({mirror("http://m1.test/"), mirror("http://m2.test/")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // planner is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Ids 0 to 2 in turn, one byte a call: 4 threads of 500 calls make the 2000 expected
        // below, and a lost update would leave the sum short.
        planner.delivered(static_cast<size_t>(i % 3), 1, milliseconds(1));
        // One demotion in the midst of the other threads' calls. It has to be a fault other than
        // wrong_bytes, which would take m1's counted bytes out of the sum.
        if (i == 250 && t == 0) planner.demote(1, SourceFault::stalled);
        (void)planner.candidates(kEntry, kSha);
      }
    });
  }
  // The totals are final only once all the threads have been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(planner.bytes_from(SourceKind::origin) + planner.bytes_from(SourceKind::mirror), 2000u);
  EXPECT_TRUE(planner.demoted(1));
}

}  // namespace
}  // namespace varnholt
