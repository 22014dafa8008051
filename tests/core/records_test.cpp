/*
 * Pins the values that a snapshot, the settings and an online player hold when just constructed,
 * which is what a reader gets for any field nothing has filled in yet.
 */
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
  // The percentage has to agree with the two values above: 2500000 of 2500000 is 100.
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
  EXPECT_FALSE(c.lan_sharing) << "local-network sharing is opt-in";
  EXPECT_TRUE(c.auth_token.empty() && c.account_id.empty() && c.rsn.empty() && c.username.empty());
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test:
  // the default server address must use HTTPS.
  EXPECT_EQ(c.server_url.rfind("https://", 0), 0u);

  OnlinePlayerInfo p;
  EXPECT_EQ(p.rsn, "Karys");
  EXPECT_EQ(p.combat_level, 3);
  EXPECT_EQ(p.total_level, 19);
  EXPECT_EQ(p.zone, "mistwood");
}

}  // namespace
}  // namespace varnholt
