#include <gtest/gtest.h>

#include "core/records.h"

namespace varnholt {
namespace {

TEST(Records, Defaults) {
  LauncherSnapshot s;
  EXPECT_EQ(s.update_state, UpdateState::checking);
  EXPECT_EQ(s.status_text, "Tikrinama serverio būsena ir atnaujinimai...");
  EXPECT_EQ(s.launcher_version, "1.0.0");
  EXPECT_EQ(s.client_version, "1.0.0");
  EXPECT_EQ(s.asset_version, "687");
  EXPECT_EQ(s.boss_name, "Vorthrax, Pelenų Valdovas");
  EXPECT_EQ(s.boss_tier, "PASAULIO BOSAS");
  EXPECT_EQ(s.boss_hp, 2500000);
  EXPECT_EQ(s.boss_max_hp, 2500000);
  EXPECT_EQ(s.boss_hp_pct, 100);
  EXPECT_TRUE(s.boss_alive);
  EXPECT_FALSE(s.server_online);
  EXPECT_TRUE(s.patch_notes.empty() && s.online_players.empty() && s.announcements.empty() &&
              s.top_damagers.empty());

  LauncherSettings c;
  EXPECT_EQ(c.graphics_preset, "high");
  EXPECT_EQ(c.display_mode, 0);
  EXPECT_EQ(c.fps_cap, 0);
  EXPECT_TRUE(c.show_fps_hud && c.vsync);
  EXPECT_TRUE(c.auth_token.empty() && c.account_id.empty() && c.rsn.empty() && c.username.empty());
  EXPECT_EQ(c.server_url.rfind("https://", 0), 0u);

  OnlinePlayerInfo p;
  EXPECT_EQ(p.rsn, "Karys");
  EXPECT_EQ(p.combat_level, 3);
  EXPECT_EQ(p.total_level, 19);
  EXPECT_EQ(p.zone, "mistwood");
}

TEST(Records, SnapshotCopiesAreIndependent) {
  LauncherSnapshot a;
  a.patch_notes.push_back({"1", "d", "t", "UPDATE", "u", "f", {"h1", "h2"}});
  a.online_players.push_back({});
  a.announcements.push_back("news");
  a.top_damagers.emplace_back("x", 5);
  LauncherSnapshot b = a;
  b.patch_notes[0].highlights[0] = "changed";
  b.online_players[0].rsn = "other";
  b.announcements.clear();
  b.top_damagers[0].second = 9;
  EXPECT_EQ(a.patch_notes[0].highlights[0], "h1");
  EXPECT_EQ(a.online_players[0].rsn, "Karys");
  EXPECT_EQ(a.announcements.size(), 1u);
  EXPECT_EQ(a.top_damagers[0].second, 5);
}

}  // namespace
}  // namespace varnholt
