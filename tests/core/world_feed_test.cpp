/*
 * Runs a LauncherBackend against a local HTTP server and checks how a JSON answer about the world
 * is folded into the snapshot. The usual path is poll(): it sets the status and body to serve,
 * runs one refresh and returns the resulting snapshot. Fields are applied in place and in order,
 * so an answer that goes wrong midway leaves its earlier part applied. The snapshot persists
 * across polls within a test, and many expectations rest on what an earlier poll left.
 */
#include <gtest/gtest.h>

#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

class WorldFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads status and body at request time, so this one registration serves whatever poll() set
    // last.
    server.get("/api/multiplayer/world", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.status = status;
      res.set_content(body, "application/json");
    });
    backend = std::make_unique<LauncherBackend>(server.base() + "///", test::folders_in(root.path()), false);
  }
  LauncherSnapshot poll(int st, const std::string& b) {
    {
      // This lock must end before the refresh: the handler takes the same mutex, and holding it
      // while waiting for the answer would deadlock.
      std::lock_guard<std::mutex> lock(m);
      status = st;
      body = b;
    }
    backend->refresh_world_once();
    return backend->get_snapshot();
  }

  test::TempDir root;
  std::mutex m;
  int status = 200;
  std::string body;
  std::unique_ptr<LauncherBackend> backend;
  test::TestServer server;  // last: stopped before the members its handlers use
};

// The empty second entries bring out the per-field defaults. hp_pct is 77 although 1200 of 5000 is
// 24 percent, so a computed value would show. 12.9 is cut to 12, not rounded to 13, and true
// counts as 1.
const char* kFull = R"({
  "online_count": 3,
  "world_boss": {"name": "Drakonas", "tier": "EPINIS", "hp": 1200, "max_hp": 5000, "hp_pct": 77,
                 "alive": false, "respawn_sec": 30,
                 "top_damagers": [{"rsn": "A", "damage": 900}, {}]},
  "players": [{"rsn": "Jonas", "combat_level": 12.9, "total_level": true, "zone": "emberdeep", "cape": "c1"}, {}],
  "announcements": [{"text": "Sveiki"}, {}]
})";

TEST_F(WorldFeedTest, FullAnswerWithDefaultsAndTypeRules) {
  {
    // With -1 planted here, a ping of zero or more can only come from the poll.
    std::lock_guard<std::mutex> lock(backend->mutex);
    backend->snapshot.ping_ms = -1;
  }
  LauncherSnapshot s = poll(200, kFull);
  EXPECT_TRUE(s.server_online);
  EXPECT_GE(s.ping_ms, 0) << "the request's time is published";
  EXPECT_EQ(s.online_count, 3);
  EXPECT_EQ(s.boss_name, "Drakonas");
  EXPECT_EQ(s.boss_tier, "EPINIS");
  EXPECT_EQ(s.boss_hp, 1200);
  EXPECT_EQ(s.boss_max_hp, 5000);
  EXPECT_EQ(s.boss_hp_pct, 77) << "taken as sent, never computed";
  EXPECT_FALSE(s.boss_alive);
  EXPECT_EQ(s.boss_respawn_sec, 30);
  ASSERT_EQ(s.top_damagers.size(), 2u);
  EXPECT_EQ(s.top_damagers[1], (std::pair<std::string, int64_t>{"Karys", 0}));
  ASSERT_EQ(s.online_players.size(), 2u);
  EXPECT_EQ(s.online_players[0], (OnlinePlayerInfo{"Jonas", 12, 1, "emberdeep", "c1"}));
  EXPECT_EQ(s.online_players[1], OnlinePlayerInfo{});
  EXPECT_EQ(s.announcements, (std::vector<std::string>{"Sveiki", ""}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/multiplayer/world") << "trailing slashes collapse to one";
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
}

TEST_F(WorldFeedTest, PartialAnswersKeepWhatCameBefore) {
  poll(200, kFull);
  struct Case {
    const char* what;
    const char* body;
    std::function<void(const LauncherSnapshot&)> check;
  };
  // Order matters, because each case starts from the snapshot the one before it left. The "X"
  // expected by the last case, for example, was written by the fourth.
  const Case cases[] = {
      {"boss that is no object is passed over", R"({"world_boss": 5, "players": [{"rsn": "Q"}, {}]})",
       [](const LauncherSnapshot& s) {
         EXPECT_EQ(s.boss_hp, 1200);
         EXPECT_FALSE(s.boss_alive);
         EXPECT_EQ(s.top_damagers.size(), 2u);
         EXPECT_EQ(s.online_players[0].rsn, "Q") << "the members after it still apply";
       }},
      {"only a count", R"({"online_count": 12})",
       [](const LauncherSnapshot& s) {
         EXPECT_EQ(s.online_count, 12);
         EXPECT_EQ(s.boss_name, "Drakonas");
         EXPECT_EQ(s.online_players.size(), 2u);
         EXPECT_EQ(s.announcements.size(), 2u);
       }},
      {"empty boss object rewrites all seven values", R"({"world_boss": {"hp": 1200}})",
       [](const LauncherSnapshot& s) {
         // A missing online_count is written as 0, replacing the 12 of the case before, whereas a
         // missing players or announcements list keeps its old content.
         EXPECT_EQ(s.online_count, 0);
         EXPECT_EQ(s.boss_name, "Drakonas");
         EXPECT_EQ(s.boss_tier, "PASAULIO BOSAS");
         EXPECT_EQ(s.boss_hp, 1200);
         EXPECT_EQ(s.boss_max_hp, 1);
         EXPECT_EQ(s.boss_hp_pct, 0);
         EXPECT_TRUE(s.boss_alive);
         EXPECT_TRUE(s.top_damagers.empty());
       }},
      {"alive as a number stops after hp_pct", R"({"world_boss": {"name": "X", "hp_pct": 5, "alive": 1, "respawn_sec": 9}, "online_count": 4})",
       [](const LauncherSnapshot& s) {
         // The name and hp_pct are stored before alive is read; the number 1 is not taken as a
         // boolean, so the 9 for respawn_sec is never applied.
         EXPECT_EQ(s.boss_name, "X");
         EXPECT_EQ(s.boss_hp_pct, 5);
         EXPECT_TRUE(s.boss_alive) << "kept from before";
         EXPECT_EQ(s.boss_respawn_sec, 0) << "kept from the previous case";
       }},
      {"combat_level null stops inside the list", R"({"players": [{"rsn": "P1"}, {"combat_level": null}], "announcements": []})",
       [](const LauncherSnapshot& s) {
         // The old list was already dropped and P1 added when the null ended the reading. A null
         // is not treated like an absent field, which would get its default.
         ASSERT_EQ(s.online_players.size(), 1u);
         EXPECT_EQ(s.online_players[0].rsn, "P1");
         EXPECT_EQ(s.announcements.size(), 2u) << "not reached";
       }},
      {"announcements as an object keep the list", R"({"announcements": {"text": "x"}})",
       [](const LauncherSnapshot& s) { EXPECT_EQ(s.announcements.size(), 2u); }},
      {"empty array clears", R"({"announcements": [], "players": []})",
       [](const LauncherSnapshot& s) {
         EXPECT_TRUE(s.announcements.empty());
         EXPECT_TRUE(s.online_players.empty());
       }},
      {"non-object root: online and ping only", R"([1, 2, 3])",
       [](const LauncherSnapshot& s) {
         EXPECT_TRUE(s.server_online);
         EXPECT_EQ(s.boss_name, "X");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(poll(200, c.body));
  }
}

TEST_F(WorldFeedTest, FailuresChangeNothing) {
  EXPECT_FALSE(backend->get_snapshot().world_live) << "not live before the first answer";
  EXPECT_EQ(backend->get_snapshot().world_fed_unix, 0);
  LauncherSnapshot before = poll(200, R"({"online_count": 7})");
  EXPECT_TRUE(before.world_live);
  EXPECT_GT(before.world_fed_unix, 1700000000);
  // The 503 carries valid JSON, so only its status rejects it. The last body starts with a
  // complete object, yet the text after it voids the whole answer.
  for (auto [st, b] : {std::pair<int, const char*>{503, R"({"online_count": 99})"}, {200, "not json"},
                       {200, R"({"online_count": 1} trailing)"}}) {
    LauncherSnapshot s = poll(st, b);
    EXPECT_EQ(s.online_count, 7) << b;
    EXPECT_TRUE(s.server_online) << "never set back to false";
    EXPECT_FALSE(s.world_live) << "the values shown are the last answer's, no longer live: " << b;
    EXPECT_EQ(s.world_fed_unix, before.world_fed_unix) << b;
  }
  EXPECT_EQ(before.online_count, 7);
  // A failure does not stick: the next good answer makes the feed live again.
  EXPECT_TRUE(poll(200, R"({"online_count": 8})").world_live);
}

TEST_F(WorldFeedTest, EmptyAddressMakesNoRequest) {
  LauncherSettings s = backend->get_settings();
  // Nothing remains once the trailing slashes are stripped. The test server keeps running, so a
  // request to the earlier address would be recorded.
  s.server_url = "///";
  backend->update_settings(s);
  backend->refresh_world_once();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(backend->get_snapshot().server_online);
}

}  // namespace
}  // namespace varnholt
