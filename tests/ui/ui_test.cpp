#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <imgui_internal.h>

#include <cmath>
#include <set>
#include <cstring>

#include "core/installed_release.h"
#include "support/helpers.h"
#include "support/test_server.h"
#include "ui/ui_harness.h"

namespace varnholt {
namespace {

std::vector<uint8_t> tiny_png() {
  std::vector<uint8_t> out;
  const uint8_t px[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &out, 2, 2, 4, px, 8);
  return out;
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.post("/api/auth/guest", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token": "guest-tok"})", "application/json");
    });
    server.post("/api/auth/register", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content(R"({"ok": false, "error": "Šis vardas jau užimtas"})", "application/json");
    });
    server.post("/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
      if (req.body.find(R"("password":"teisingas")") != std::string::npos) {
        res.set_content(R"({"ok": true, "token": "login-tok", "username": "Ona"})", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"ok": false, "error": "Neteisingas slaptažodis"})", "application/json");
      }
    });
    folders = test::folders_in(root.path());
    // The same face on both platforms (the system fallback differs), with
    // every Lithuanian letter, so drawn texts can be read back.
    std::filesystem::create_directories(folders.assets_dir / "fonts");
    std::filesystem::copy_file(VARNHOLT_TEST_FONT, folders.assets_dir / "fonts" / "NotoSans-Regular.ttf");
    backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
    backend->refresh_requested = false;  // no worker runs here; observe the flags
    ui = std::make_unique<test::UiHarness>(backend.get());
    ui->frame();
  }
  void set_snapshot(const std::function<void(LauncherSnapshot&)>& edit) {
    std::lock_guard<std::mutex> lock(backend->mutex);
    edit(backend->snapshot);
  }

  test::TempDir root;
  BackendFolders folders;
  std::unique_ptr<LauncherBackend> backend;
  std::unique_ptr<test::UiHarness> ui;
  test::TestServer server;
};

TEST_F(UiTest, CallToActionStatesAndActions) {
  set_snapshot([](LauncherSnapshot& s) { s.update_state = UpdateState::downloading; });
  ui->frame();
  ASSERT_TRUE(ui->click("ATNAUJINAMA..."));
  EXPECT_FALSE(backend->refresh_requested.load()) << "the busy button does nothing";

  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::ready;
    s.game_ready = false;
  });
  ui->frame();
  ASSERT_TRUE(ui->click("ATNAUJINTI / TAISYTI"));
  EXPECT_TRUE(backend->refresh_requested.load());
  EXPECT_TRUE(backend->full_verify_requested.load());

  set_snapshot([](LauncherSnapshot& s) { s.game_ready = true; });
  ui->frame();
  EXPECT_FALSE(ui->shown("ATNAUJINTI / TAISYTI"));
  ASSERT_TRUE(ui->click("ŽAISTI VARNHOLT"));  // no client installed
  EXPECT_EQ(ui->ui.notice_text, "VarnholtClient.exe nerastas.");
  EXPECT_GT(ui->ui.notice_timer, 4.9f);
}

// The footer's pause control: "Pristabdyti" while files download, "Tęsti"
// once paused (at once, while the download is still stopping), none
// otherwise; a paused download reads as a pause, not as a failure.
TEST_F(UiTest, PauseAndResumeOfTheDownload) {
  struct Case {
    int32_t state;
    bool paused;
    bool game_ready;
    const char* shown;  // the control, or null
  };
  const Case cases[] = {
      {UpdateState::checking, false, true, nullptr},
      {UpdateState::downloading, false, true, "Pristabdyti"},
      {UpdateState::downloading, true, true, "Tęsti"},
      {UpdateState::ready, true, true, "Tęsti"},
      {UpdateState::failed, true, false, "Tęsti"},
      {UpdateState::ready, false, true, nullptr},
      {UpdateState::failed, false, false, nullptr},
  };
  for (const Case& c : cases) {
    set_snapshot([&](LauncherSnapshot& s) {
      s.update_state = c.state;
      s.update_paused = c.paused;
      s.game_ready = c.game_ready;
      s.status_text = c.paused ? "Atsisiuntimas pristabdytas." : "x";
    });
    ui->frame();
    const std::string row = std::to_string(c.state) + (c.paused ? " paused" : "");
    EXPECT_EQ(ui->shown("Pristabdyti"), c.shown && std::string(c.shown) == "Pristabdyti") << row;
    EXPECT_EQ(ui->shown("Tęsti"), c.shown && std::string(c.shown) == "Tęsti") << row;
    if (c.paused) {
      EXPECT_EQ(status_tone(backend->get_snapshot()), StatusTone::paused) << row;
      EXPECT_FALSE(ui->drew("Spauskite mygtuką dešinėje.")) << row;
    }
  }

  // A click pauses the download; the next frame offers the resume, whose
  // click asks for the next cycle.
  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::downloading;
    s.update_paused = false;
    s.progress = 0.6;
  });
  ui->frame();
  ASSERT_TRUE(ui->click("Pristabdyti"));
  EXPECT_TRUE(backend->cancel_requested.load());
  EXPECT_TRUE(backend->get_snapshot().update_paused);
  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::ready;
    s.status_text = "Atsisiuntimas pristabdytas.";
  });
  ui->frame();
  EXPECT_TRUE(ui->drew("60%")) << "the bar stays where the download stopped";
  EXPECT_FALSE(backend->refresh_requested.load());
  ASSERT_TRUE(ui->click("Tęsti"));
  EXPECT_TRUE(backend->refresh_requested.load());
  EXPECT_FALSE(backend->full_verify_requested.load());
  EXPECT_FALSE(backend->cancel_requested.load());
  ui->frame();
  EXPECT_FALSE(ui->shown("Tęsti"));
}

int g_fake_clients = 0;
int fake_running_clients() { return g_fake_clients; }

TEST(LaunchGuard, HoldsForAFewSecondsAndWhileTheClientRuns) {
  struct Case {
    bool started;
    double now;
    bool running;
    bool held;
  };
  const Case cases[] = {
      {false, 0.0, true, false},  // nothing started here: another client is not ours to guard
      {true, 10.0, false, true},  // the same instant (a double click)
      {true, 14.9, false, true},  // within the few seconds, the client already gone
      {true, 15.0, false, false},
      {true, 60.0, true, true},   // still running long after
      {true, 60.0, false, false},
  };
  for (const Case& c : cases) {
    LaunchGuard g;
    if (c.started) g.started(10.0);
    EXPECT_EQ(g.holds(c.now, c.running), c.held) << c.now << " running " << c.running;
  }
}

TEST_F(UiTest, PlayStartsTheGameOnce) {
  const std::filesystem::path client = folders.base_dir / "VarnholtClient.exe";
  std::filesystem::copy_file(VARNHOLT_RECORDING_CLIENT, client);
  g_fake_clients = 0;
  ui->ui.running_clients = fake_running_clients;
  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::ready;
    s.game_ready = true;
  });
  ui->frame();
  ASSERT_TRUE(ui->click("ŽAISTI VARNHOLT"));
  EXPECT_TRUE(ui->ui.notice_text.empty());
  ASSERT_TRUE(test::wait_until([&] { return test::exists(folders.base_dir / "received_args.txt"); }));
  ASSERT_TRUE(test::wait_until([] { return running_child_count() == 0; }));
  // From here any start that is tried reports the missing client.
  std::filesystem::remove(client);
  ui->frame();
  ASSERT_TRUE(ui->shown("ŽAIDIMAS PALEISTAS"));
  EXPECT_FALSE(ui->shown("ŽAISTI VARNHOLT"));
  ASSERT_TRUE(ui->click("ŽAIDIMAS PALEISTAS"));
  ui->key(ImGuiKey_Enter);
  ui->key(ImGuiKey_Enter);
  EXPECT_TRUE(ui->ui.notice_text.empty()) << "a second start within seconds is ignored";

  // Still held after the few seconds while the client runs.
  g_fake_clients = 1;
  for (int i = 0; i < 120; ++i) ui->frame(0.05f);
  ui->key(ImGuiKey_Enter);
  EXPECT_TRUE(ui->ui.notice_text.empty());
  EXPECT_TRUE(ui->shown("ŽAIDIMAS PALEISTAS"));

  g_fake_clients = 0;
  ui->frame();
  ASSERT_TRUE(ui->shown("ŽAISTI VARNHOLT")) << "the client ended: the game can start again";
  ui->key(ImGuiKey_Enter);
  EXPECT_EQ(ui->ui.notice_text, "VarnholtClient.exe nerastas.");
}

TEST(LithuanianPlural, ThreeForms) {
  const struct {
    int64_t n;
    const char* word;
  } cases[] = {{1, "failas"},   {21, "failas"}, {101, "failas"}, {2, "failai"},   {9, "failai"},  {22, "failai"},
               {109, "failai"}, {0, "failų"},  {10, "failų"},   {11, "failų"},    {12, "failų"},  {19, "failų"},
               {20, "failų"},   {111, "failų"}, {112, "failų"},  {1000, "failų"}};
  for (const auto& c : cases) EXPECT_STREQ(lithuanian_plural(c.n, "failas", "failai", "failų"), c.word) << c.n;
}

TEST(TimeLeftEstimate, SaidOnceSettledInMinutes) {
  const struct {
    double seconds;
    const char* text;
  } texts[] = {{5, "liko mažiau nei minutė"}, {59, "liko mažiau nei minutė"}, {60, "liko apie 1 min."},
               {130, "liko apie 2 min."}, {150, "liko apie 3 min."}, {3600, "liko apie 60 min."}};
  for (const auto& t : texts) EXPECT_EQ(time_left_text(t.seconds), t.text) << t.seconds;

  LauncherSnapshot s;
  s.update_state = UpdateState::downloading;
  s.bytes_total = 100;
  s.eta_seconds = 120;
  TimeLeft left;
  EXPECT_EQ(left.update(s, 10.0), "") << "not settled yet";
  EXPECT_EQ(left.update(s, 14.0), "");
  EXPECT_EQ(left.update(s, 15.0), "liko apie 2 min.");
  s.eta_seconds = 900;  // one jump moves the smoothed figure only a little
  EXPECT_EQ(left.update(s, 15.1), "liko apie 3 min.");
  s.update_state = UpdateState::ready;
  EXPECT_EQ(left.update(s, 16.0), "");
  s.update_state = UpdateState::downloading;
  EXPECT_EQ(left.update(s, 17.0), "") << "a new download settles again";
}

TEST(Pictures, SignalBarsAndCapeColours) {
  const int bars[][2] = {{0, 0}, {-5, 0}, {1, 4}, {59, 4}, {60, 3}, {119, 3}, {120, 2}, {249, 2}, {250, 1}, {5000, 1}};
  for (const auto& b : bars) EXPECT_EQ(signal_bars(b[0]), b[1]) << b[0];
  EXPECT_EQ(cape_colour("#FF8000"), IM_COL32(255, 128, 0, 255));
  EXPECT_EQ(cape_colour("1a2b3c"), IM_COL32(0x1a, 0x2b, 0x3c, 255));
  for (const char* bad : {"", "#", "red", "#12345", "#1234567", "#12345g"}) EXPECT_EQ(cape_colour(bad), 0u) << bad;
}

TEST(PlayFooterText, OverlayRoundingAndDetailLine) {
  EXPECT_EQ(progress_overlay_text(0.994), "99%");
  EXPECT_EQ(progress_overlay_text(0.995), "100%");
  EXPECT_EQ(progress_overlay_text(1.0), "100%");
  EXPECT_EQ(progress_overlay_text(0.0), "0%");
  LauncherSnapshot s;
  LauncherSettings c;
  s.update_state = UpdateState::downloading;
  s.bytes_done = 5 * 1048576;
  s.bytes_total = 10 * 1048576;
  s.speed_mb_s = 1.5;
  s.files_done = 3;
  s.files_total = 7;
  EXPECT_EQ(play_status_detail(s, c), "  (5.0 / 10.0 MiB · 1.5 MiB/s · 3/7 failai)");
  s.files_total = 41;
  EXPECT_EQ(play_status_detail(s, c), "  (5.0 / 10.0 MiB · 1.5 MiB/s · 3/41 failas)");
  s.bytes_total = 0;
  EXPECT_EQ(play_status_detail(s, c), "  |  Grafika: high  |  FPS: Neribotas");
  c.fps_cap = 144;
  c.graphics_preset = "HIGH";
  s.update_state = UpdateState::ready;
  EXPECT_EQ(play_status_detail(s, c), "  |  Grafika: HIGH  |  FPS: 144");
}

TEST_F(UiTest, BannerIntakeAndLookup) {
  {
    std::lock_guard<std::mutex> lock(backend->mutex);
    for (int i : {32, 33, -1, 1}) backend->pending_banners.push_back({i, tiny_png()});
    backend->pending_banners.push_back({2, {1, 2, 3}});  // does not decode
  }
  ui->frame();
  ASSERT_EQ(ui->ui.banner_textures.size(), 33u);
  EXPECT_NE(ui->ui.banner_textures[32].srv, nullptr);
  EXPECT_NE(ui->ui.banner_textures[1].srv, nullptr);
  EXPECT_EQ(ui->ui.banner_textures[2].srv, nullptr);
  EXPECT_EQ(ui->ui.banner_textures[0].srv, nullptr);

  auto& u = ui->ui;
  u.hero_texture.srv = reinterpret_cast<void*>(0x77);
  u.named_textures["patch_banner_emberdeep.png"].srv = reinterpret_cast<void*>(0x88);
  PatchNoteItem named;
  named.banner_file = "patch_banner_emberdeep.png";
  PatchNoteItem unknown;
  unknown.banner_file = "nope.png";
  EXPECT_EQ(u.resolve_patch_banner(0, named), reinterpret_cast<void*>(0x88));
  EXPECT_EQ(u.resolve_patch_banner(1, named), u.banner_textures[1].srv) << "a downloaded banner wins";
  EXPECT_EQ(u.resolve_patch_banner(0, unknown), reinterpret_cast<void*>(0x77));
  EXPECT_EQ(u.resolve_patch_banner(40, PatchNoteItem{}), reinterpret_cast<void*>(0x77));
  u.hero_texture.srv = nullptr;
  u.named_textures.clear();
}

TEST_F(UiTest, PatchListSelection) {
  ui->ui.active_tab = 1;
  ui->ui.selected_patch = 5;
  ui->frame();
  EXPECT_EQ(ui->ui.selected_patch, 5) << "an empty list leaves the selection alone";
  EXPECT_FALSE(ui->shown("##PatchList"));
  set_snapshot([](LauncherSnapshot& s) {
    PatchNoteItem n{"v1", "2026-12-01", "Tas pats", "UPDATE", "", "", {"a"}};
    s.patch_notes = {n, n, n};
  });
  ui->frame();
  EXPECT_EQ(ui->ui.selected_patch, 0) << "reset when the list is shorter";
  const std::string row1 = "v1\n2026-12-01 · UPDATE##p1";
  ASSERT_TRUE(ui->shown(row1));
  ASSERT_NE(ui->find(row1)->id, ui->find("v1\n2026-12-01 · UPDATE##p0")->id);
  ASSERT_TRUE(ui->click(row1));
  EXPECT_EQ(ui->ui.selected_patch, 1) << "identical notes are separately selectable";
}

TEST_F(UiTest, SettingsKeepUnknownValuesAndTheSession) {
  LauncherSettings stored = backend->get_settings();
  stored.graphics_preset = "HIGH";
  stored.fps_cap = 90;
  stored.display_mode = 7;
  backend->update_settings(stored);
  ui.reset();  // one interface at a time, started from the stored settings
  test::UiHarness fresh(backend.get());
  fresh.ui.active_tab = 3;
  fresh.frame();
  ASSERT_TRUE(fresh.shown("Rodyti FPS / Ping / Online skaitiklį viršuje"));

  // A sign-in made after start-up survives a save from the tab.
  LauncherSettings signed_in = backend->get_settings();
  signed_in.auth_token = "new-token";
  signed_in.rsn = "Vardas";
  backend->update_settings(signed_in);

  ASSERT_TRUE(fresh.click("Serverio Adresas"));
  fresh.type(std::string(600, 'a'));
  EXPECT_EQ(std::strlen(fresh.ui.server_url_buf), 511u) << "the field stops at 511 bytes";
  backend->refresh_requested = false;
  ASSERT_TRUE(fresh.click("Išsaugoti nustatymus"));
  LauncherSettings saved = backend->get_settings();
  EXPECT_EQ(saved.graphics_preset, "HIGH");
  EXPECT_EQ(saved.fps_cap, 90);
  EXPECT_EQ(saved.display_mode, 7);
  EXPECT_EQ(saved.auth_token, "new-token");
  EXPECT_EQ(saved.rsn, "Vardas");
  EXPECT_EQ(saved.server_url.size(), 511u);
  EXPECT_TRUE(backend->refresh_requested.load());
  EXPECT_FALSE(backend->full_verify_requested.load());
  EXPECT_EQ(fresh.ui.notice_text, "Nustatymai išsaugoti!");

  // The notice shows in the play footer and runs out after three seconds.
  fresh.ui.active_tab = 0;
  for (int i = 0; i < 61; ++i) fresh.frame(0.05f);
  EXPECT_EQ(fresh.ui.notice_timer, 0.0f);

  fresh.ui.active_tab = 3;
  fresh.frame();
  ASSERT_TRUE(fresh.click("Tikrinti failų SHA-256"));
  EXPECT_EQ(fresh.ui.active_tab, 0);
  EXPECT_TRUE(backend->full_verify_requested.load());
}

// A launcher built without release keys says so in the settings tab, one with
// keys does not.
TEST_F(UiTest, UnsignedBuildNoteInSettings) {
  ui.reset();  // one interface at a time
  const char* const note = "Leidimas be patikimų raktų: atnaujinimų parašai netikrinami.";
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    backend->trust.required = keyed;
    test::UiHarness fresh(backend.get());
    fresh.ui.active_tab = 3;
    fresh.frame();
    ASSERT_TRUE(fresh.shown("Išsaugoti nustatymus"));
    ASSERT_TRUE(fresh.text_drawn("GRAFIKOS IR KLIENTO NUSTATYMAI")) << "the drawn text is seen";
    EXPECT_EQ(fresh.text_drawn(note), !keyed);
    fresh.ui.active_tab = 0;
    fresh.frame();
    EXPECT_FALSE(fresh.text_drawn(note)) << "only in the settings tab";
  }
}

// The download limit sits below the frame cap; a value that is not in the
// list shows as it is and survives a save, a picked entry is stored in KiB/s.
TEST_F(UiTest, DownloadLimitCombo) {
  LauncherSettings stored = backend->get_settings();
  stored.download_limit_kib = 3000;
  backend->update_settings(stored);
  ui.reset();
  test::UiHarness fresh(backend.get());
  fresh.ui.active_tab = 3;
  fresh.frame();
  ASSERT_TRUE(fresh.click("Išsaugoti nustatymus"));
  EXPECT_EQ(backend->get_settings().download_limit_kib, 3000);

  // The combos come in the order of the card, the checkbox after them.
  ASSERT_TRUE(fresh.click(fresh.item_before("Rodyti FPS / Ping / Online skaitiklį viršuje")));
  fresh.frame();
  for (const char* label : {"Neribota", "1 MiB/s", "2 MiB/s", "10 MiB/s", "20 MiB/s", "50 MiB/s"}) {
    EXPECT_TRUE(fresh.shown(label)) << label;
  }
  ASSERT_TRUE(fresh.click("5 MiB/s"));
  EXPECT_EQ(backend->get_settings().download_limit_kib, 3000) << "nothing is stored before a save";
  ASSERT_TRUE(fresh.click("Išsaugoti nustatymus"));
  EXPECT_EQ(backend->get_settings().download_limit_kib, 5120);
}

// Local-network sharing is off until the player ticks it and saves; the tick
// alone marks the card unsaved, and the save stores it (and the cap on what
// neighbours may take) in the configuration.
TEST_F(UiTest, LanSharingCheckboxIsSavedOnlyBySave) {
  ui.reset();
  test::UiHarness fresh(backend.get());
  fresh.ui.active_tab = 3;
  fresh.frame();
  const char* const label = "Dalintis atnaujinimais vietiniame tinkle";
  ASSERT_TRUE(fresh.shown(label));
  EXPECT_FALSE(fresh.ui.edit_settings.lan_sharing);
  EXPECT_FALSE(fresh.text_drawn("• Yra neišsaugotų pakeitimų"));
  ASSERT_TRUE(fresh.click(label));
  fresh.frame();
  EXPECT_TRUE(fresh.text_drawn("• Yra neišsaugotų pakeitimų"));
  EXPECT_FALSE(backend->get_settings().lan_sharing) << "nothing is stored before a save";
  // The cap on what neighbours may take sits below it, 20 MiB/s at first.
  EXPECT_EQ(fresh.ui.edit_settings.lan_upload_limit_kib, 20480);
  ASSERT_TRUE(fresh.click(fresh.item_before("Serverio Adresas")));  // the combo, last in its group
  fresh.frame();
  ASSERT_TRUE(fresh.click("5 MiB/s"));
  ASSERT_TRUE(fresh.click("Išsaugoti nustatymus"));
  EXPECT_TRUE(backend->get_settings().lan_sharing);
  EXPECT_EQ(backend->get_settings().lan_upload_limit_kib, 5120);
  LauncherBackend reread("", folders, false);
  EXPECT_TRUE(reread.get_settings().lan_sharing) << "kept in the configuration file";
  EXPECT_EQ(reread.get_settings().lan_upload_limit_kib, 5120);
}

TEST_F(UiTest, NoticeTimerEndsAtExactlyZero) {
  ui->ui.notice_text = "x";
  ui->ui.notice_timer = 0.03f;
  ui->frame(0.05f);
  EXPECT_EQ(ui->ui.notice_timer, 0.0f);
}

TEST_F(UiTest, AccountDialogAndSidebarCards) {
  ASSERT_TRUE(ui->shown("Prisijungti / Registruotis"));
  EXPECT_FALSE(ui->shown("Atsijungti"));
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ASSERT_TRUE(ui->shown("Prisijungti prie Varnholt"));
  EXPECT_FALSE(ui->shown("El. paštas"));

  ASSERT_TRUE(ui->click("Kario vardas"));
  ui->type("Žygis");
  ASSERT_TRUE(ui->click("Registruotis"));
  ASSERT_TRUE(ui->shown("Sukurti paskyrą"));
  ASSERT_TRUE(ui->shown("El. paštas"));
  ASSERT_TRUE(ui->click("Sukurti paskyrą"));
  ASSERT_TRUE(ui->finish_account_request());
  EXPECT_EQ(ui->ui.auth_error, "Šis vardas jau užimtas");
  ASSERT_TRUE(ui->click("Prisijungti"));
  EXPECT_TRUE(ui->ui.auth_error.empty()) << "switching clears the error";
  EXPECT_FALSE(ui->shown("El. paštas"));
  EXPECT_STREQ(ui->ui.auth_username, "Žygis") << "typed text is kept";

  ASSERT_TRUE(ui->click("Svečias"));
  ASSERT_TRUE(ui->finish_account_request());
  EXPECT_FALSE(ui->ui.auth_open);
  ui->frame();
  EXPECT_EQ(backend->get_settings().auth_token, "guest-tok");
  EXPECT_EQ(backend->get_settings().username, "Guest");
  ASSERT_TRUE(ui->shown("Atsijungti"));
  ASSERT_TRUE(ui->click("Atsijungti"));
  ui->frame();
  EXPECT_EQ(backend->get_settings().auth_token, "");
  EXPECT_TRUE(ui->shown("Prisijungti / Registruotis"));

  // Closing and reopening shows the last form with an empty error line.
  ui->ui.auth_error = "old";
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  EXPECT_TRUE(ui->ui.auth_error.empty());
  ASSERT_TRUE(ui->click("Atšaukti"));
  EXPECT_FALSE(ui->ui.auth_open);
}

// One tap, with no pointer motion before it, presses any button.
TEST_F(UiTest, ATapWithoutMotionPressesAButton) {
  ASSERT_TRUE(ui->tap("Prisijungti / Registruotis"));
  EXPECT_TRUE(ui->ui.auth_open);
  ui->frame();
  ASSERT_TRUE(ui->tap("Registruotis"));
  EXPECT_TRUE(ui->ui.auth_register_mode);
  ASSERT_TRUE(ui->tap("Atšaukti"));
  EXPECT_FALSE(ui->ui.auth_open);
  ui->frame();
  ASSERT_TRUE(ui->tap("Nustatymai"));
  EXPECT_EQ(ui->ui.active_tab, 3);
  ui->frame();
  ASSERT_TRUE(ui->tap("Tikrinti failų SHA-256"));
  EXPECT_EQ(ui->ui.active_tab, 0);
  EXPECT_TRUE(backend->full_verify_requested.load());
}

// The settings tab says when edits are not saved; the save confirmation is
// not a failure; the account dialog opens with the same top edge every time
// and in both forms, the current form's button marked.
TEST_F(UiTest, UnsavedCueConfirmationAndDialogPlace) {
  ui->ui.active_tab = 3;
  ui->frame();
  EXPECT_FALSE(ui->drew("Yra neišsaugotų pakeitimų"));
  ui->ui.edit_settings.fps_cap = 60;
  ui->frame();
  EXPECT_TRUE(ui->drew("Yra neišsaugotų pakeitimų"));
  ASSERT_TRUE(ui->click("Išsaugoti nustatymus"));
  EXPECT_FALSE(ui->drew("Yra neišsaugotų pakeitimų"));
  EXPECT_TRUE(ui->ui.notice_ok);
  ui->ui.active_tab = 0;
  ui->frame();
  EXPECT_TRUE(ui->drew("Nustatymai išsaugoti!"));

  std::vector<float> tops;
  for (bool register_form : {false, true, false}) {
    ui->ui.auth_register_mode = register_form;
    ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
    ui->frame();
    ui->frame();
    ImGuiWindow* popup = ImGui::FindWindowByName("##VarnholtAuthPopup");
    ASSERT_NE(popup, nullptr);
    tops.push_back(popup->Pos.y);
    ASSERT_TRUE(ui->click("Atšaukti"));
  }
  EXPECT_EQ(tops[0], tops[1]);
  EXPECT_EQ(tops[0], tops[2]);
  EXPECT_FLOAT_EQ(tops[0], std::floor(740 * kAuthDialogTop));
}

// A refusal and a failure read as such: their own colour and a next step,
// and the bar stays where the work had brought it.
TEST_F(UiTest, RefusalsAndFailuresKeepTheBarAndSayWhatToDo) {
  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::downloading;
    s.progress = 0.89;
  });
  ui->frame();
  EXPECT_TRUE(ui->drew("89%"));
  struct Case {
    int32_t state;
    bool game_ready;
    std::string text;
    StatusTone tone;
    std::string next;
  };
  const Case cases[] = {
      {UpdateState::ready, true, "Paruošta žaisti (atnaujinimas atmestas: netinkamas parašas)", StatusTone::warning,
       "Žaiskite įdiegta versija."},
      {UpdateState::failed, false, "Atnaujinimas atmestas: netinkamas manifest.json parašas", StatusTone::failed,
       "Spauskite mygtuką dešinėje."},
  };
  for (const Case& c : cases) {
    set_snapshot([&](LauncherSnapshot& s) {
      s.update_state = c.state;
      s.game_ready = c.game_ready;
      s.status_text = c.text;
      s.progress = 0.0;
    });
    ui->frame();
    EXPECT_EQ(status_tone(backend->get_snapshot()), c.tone) << c.text;
    EXPECT_TRUE(ui->drew(c.next)) << c.text;
    EXPECT_TRUE(ui->drew("89%")) << c.text;
    EXPECT_FALSE(ui->drew("0%")) << c.text;
  }
  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::ready;
    s.game_ready = true;
    s.status_text = "Paruošta žaisti · Engine v688";
    s.progress = 1.0;
  });
  ui->frame();
  EXPECT_EQ(status_tone(backend->get_snapshot()), StatusTone::ready);
  EXPECT_TRUE(ui->drew("100%"));
  EXPECT_FALSE(ui->drew("Spauskite"));
}

// Offline: the title names the installed release, the world tab marks its
// values as not live, the patches tab ends its loading text once the
// request has failed.
TEST_F(UiTest, OfflineViews) {
  ui.reset();
  test::write_file(folders.config_dir / "installed_version.txt", "688\n");
  LauncherBackend offline("http://127.0.0.1:1", folders, false);
  test::UiHarness h(&offline);
  h.frame();
  EXPECT_TRUE(h.drew("Engine v688"));
  EXPECT_FALSE(h.drew("Engine v687"));

  h.ui.active_tab = 2;
  h.frame();
  EXPECT_TRUE(h.drew("Duomenys neatnaujinti · serveris dar nepasiektas"));
  {
    std::lock_guard<std::mutex> lock(offline.mutex);
    offline.snapshot.world_fed_unix = 1700000000;
  }
  h.frame();
  const std::string stale = world_staleness_text(1700000000);  // 22:13 UTC, in local time
  EXPECT_EQ(stale.rfind("Duomenys neatnaujinti · paskutiniai ", 0), 0u) << stale;
  EXPECT_EQ(stale.size(), std::string("Duomenys neatnaujinti · paskutiniai 22:13").size()) << stale;
  EXPECT_TRUE(h.drew(stale));
  {
    std::lock_guard<std::mutex> lock(offline.mutex);
    offline.snapshot.world_live = true;
  }
  h.frame();
  EXPECT_FALSE(h.drew("Duomenys neatnaujinti"));

  h.ui.active_tab = 1;
  h.frame();
  EXPECT_TRUE(h.drew("Kraunamos atnaujinimų pastabos"));
  offline.fetch_patch_notes("http://127.0.0.1:1");
  h.frame();
  EXPECT_FALSE(h.drew("Kraunamos atnaujinimų pastabos"));
  EXPECT_TRUE(h.drew("Atnaujinimų pastabų gauti nepavyko"));

  // A version file with anything but a plain version name is not used.
  for (const char* bad : {"", "688 beta", "../x", "v\x01"}) {
    test::write_file(folders.config_dir / "installed_version.txt", bad);
    EXPECT_EQ(load_installed_version(folders.config_dir), "") << bad;
  }
  EXPECT_TRUE(store_installed_version(folders.config_dir, "689"));
  EXPECT_EQ(load_installed_version(folders.config_dir), "689");
}

// The server card reads at a glance: live values in green, a server that
// answered before but not in its last poll in amber with a ring (the text
// stays as it was), never reached in red.
TEST_F(UiTest, ServerCardColourFollowsItsState) {
  struct Case {
    bool online, live;
    StatusTone tone;
    const char* title;
    ImU32 colour;
  };
  const Case cases[] = {
      {true, true, StatusTone::ready, "SERVERIS VEIKIA", IM_COL32(52, 224, 143, 255)},
      {true, false, StatusTone::warning, "SERVERIS VEIKIA", IM_COL32(250, 194, 77, 255)},
      {false, false, StatusTone::offline, "SERVERIS OFFLINE", IM_COL32(245, 107, 107, 255)},
  };
  for (const Case& c : cases) {
    set_snapshot([&](LauncherSnapshot& s) {
      s.server_online = c.online;
      s.world_live = c.live;
      s.ping_ms = 0;  // no signal bar lit, which would share the green
    });
    ui->frame();
    EXPECT_EQ(server_card_tone(backend->get_snapshot()), c.tone) << c.online << c.live;
    EXPECT_EQ(server_card_colour(c.tone), c.colour) << c.online << c.live;
    EXPECT_TRUE(ui->drew(c.title)) << c.online << c.live;
    for (const Case& other : cases) {
      if (other.colour != c.colour) {
        EXPECT_FALSE(ui->drew_colour(other.colour)) << c.online << c.live;
      }
    }
    EXPECT_TRUE(ui->drew_colour(c.colour)) << c.online << c.live;
  }
}

// A picture that does not change is noticed, so the frame loop can stop
// drawing; a change of what would be drawn ends it.
TEST_F(UiTest, StillPictureIsNoticedAndEndsWithAChange) {
  for (int tab : {1, 2, 3}) {
    ui->ui.active_tab = tab;
    for (int i = 0; i < 4; ++i) ui->frame();
    EXPECT_TRUE(ui->ui.still) << tab;
    EXPECT_FALSE(ui->ui.content_changed()) << tab;
  }
  // The retry countdown ticks every second; off the play tab it is not
  // shown, so it changes nothing drawn there.
  set_snapshot([](LauncherSnapshot& s) { s.retry_seconds = 41; });
  EXPECT_FALSE(ui->ui.content_changed());
  set_snapshot([](LauncherSnapshot& s) { s.online_count = 42; });
  EXPECT_TRUE(ui->ui.content_changed());
  ui->frame();
  EXPECT_FALSE(ui->ui.still);
  EXPECT_FALSE(ui->ui.ambient_only) << "no motes on other tabs";
  ui->ui.active_tab = 0;  // moving particles
  for (int i = 0; i < 5; ++i) ui->frame();
  EXPECT_FALSE(ui->ui.still);
  EXPECT_TRUE(ui->ui.ambient_only) << "only the motes move: their own slow pace";
  set_snapshot([](LauncherSnapshot& s) { s.online_count = 43; });
  ui->frame();
  EXPECT_FALSE(ui->ui.ambient_only) << "a change of the content is drawn at once";
  ui->ui.particles_moving = false;  // nobody watching: they hold still
  for (int i = 0; i < 4; ++i) ui->frame();
  EXPECT_TRUE(ui->ui.still);
  EXPECT_FALSE(ui->ui.ambient_only);
  // On the play tab a tick is drawn, in one frame: nothing to settle.
  set_snapshot([](LauncherSnapshot& s) { s.retry_seconds = 40; });
  EXPECT_TRUE(ui->ui.content_changed());
  ui->frame();
  EXPECT_TRUE(ui->ui.still);
  EXPECT_FALSE(ui->ui.content_changed());
  ui->ui.notice_text = "x";
  ui->ui.notice_timer = 1.0f;
  ui->frame();
  EXPECT_FALSE(ui->ui.still) << "a notice counts down";
  EXPECT_FALSE(ui->ui.ambient_only);
}

// Every Tab stop of the play tab shows the focus frame (drawn in the
// theme's focus colour); the title bar's drag area, which has no key
// action, is not a stop.
TEST_F(UiTest, EveryTabStopShowsItsFocusFrame) {
  set_snapshot([](LauncherSnapshot& s) {
    PatchNoteItem n{"v1", "d", "T", "UPDATE", "", "", {"a"}};
    s.patch_notes = {n};
  });
  ui->frame();
  const ImU32 focus = ImGui::GetColorU32(ImGuiCol_NavHighlight);
  std::set<ImGuiID> stops;
  for (int i = 0; i < 30; ++i) {
    ui->key(ImGuiKey_Tab);
    stops.insert(ui->nav_id());
    EXPECT_TRUE(ui->drew_colour(focus)) << "stop " << i;
  }
  EXPECT_GE(stops.size(), 11u);
  EXPECT_EQ(stops.count(ui->find("##TitleDrag")->id), 0u);
}

TEST_F(UiTest, TitleBarButtons) {
  ASSERT_TRUE(ui->shown("##TitleDrag"));
  ASSERT_TRUE(ui->click("_##Min"));
  EXPECT_TRUE(ui->minimize_seen);
  EXPECT_FALSE(ui->close_seen);
  ASSERT_TRUE(ui->click("X##Cls"));
  EXPECT_TRUE(ui->close_seen);
  ui->ui.active_tab = 9;  // any other value shows the settings tab
  ui->frame();
  EXPECT_TRUE(ui->shown("Išsaugoti nustatymus"));
}

TEST_F(UiTest, CtrlDigitsPickTabsAndF5AsksForARefresh) {
  struct Case {
    ImGuiKey key;
    bool ctrl;
    int32_t tab;  // expected afterwards
  };
  const Case cases[] = {
      {ImGuiKey_4, true, 3}, {ImGuiKey_2, true, 1}, {ImGuiKey_3, true, 2},
      {ImGuiKey_1, true, 0}, {ImGuiKey_Keypad4, true, 3}, {ImGuiKey_2, false, 3},  // a bare digit does nothing
  };
  for (const Case& c : cases) {
    ui->key(c.key, c.ctrl);
    EXPECT_EQ(ui->ui.active_tab, c.tab) << ImGui::GetKeyName(c.key) << (c.ctrl ? " with Ctrl" : "");
  }
  // A fast shortcut: the modifier released right after the digit, in the
  // same frame, still counts with the state of the digit's own key-down;
  // Ctrl pressed only after the digit does not.
  ImGuiIO& io = ImGui::GetIO();
  io.AddKeyEvent(ImGuiMod_Ctrl, true);
  io.AddKeyEvent(ImGuiKey_2, true);
  io.AddKeyEvent(ImGuiMod_Ctrl, false);
  io.AddKeyEvent(ImGuiKey_2, false);
  ui->frame();
  ui->frame();
  EXPECT_EQ(ui->ui.active_tab, 1);
  io.AddKeyEvent(ImGuiKey_3, true);
  io.AddKeyEvent(ImGuiMod_Ctrl, true);
  io.AddKeyEvent(ImGuiKey_3, false);
  io.AddKeyEvent(ImGuiMod_Ctrl, false);
  ui->frame();
  ui->frame();
  EXPECT_EQ(ui->ui.active_tab, 1);
  ui->ui.active_tab = 3;

  EXPECT_FALSE(backend->refresh_requested.load());
  ui->key(ImGuiKey_F5);
  EXPECT_TRUE(backend->refresh_requested.load());
  EXPECT_FALSE(backend->full_verify_requested.load()) << "as \"Patikrinti atnaujinimus\", not a full check";

  // With the account dialog open the keys belong to it.
  backend->refresh_requested = false;
  ui->ui.auth_open = true;
  ui->frame();
  ui->key(ImGuiKey_1, true);
  ui->key(ImGuiKey_F5);
  EXPECT_EQ(ui->ui.active_tab, 3);
  EXPECT_FALSE(backend->refresh_requested.load());
}

TEST_F(UiTest, EnterOnThePlayTabActsAsTheCallToAction) {
  set_snapshot([](LauncherSnapshot& s) { s.update_state = UpdateState::downloading; });
  ui->frame();
  ui->key(ImGuiKey_Enter);
  EXPECT_FALSE(backend->refresh_requested.load()) << "the busy button does nothing, by key either";

  set_snapshot([](LauncherSnapshot& s) {
    s.update_state = UpdateState::ready;
    s.game_ready = false;
  });
  ui->frame();
  ui->key(ImGuiKey_KeypadEnter);
  EXPECT_TRUE(backend->refresh_requested.load());
  EXPECT_TRUE(backend->full_verify_requested.load());

  set_snapshot([](LauncherSnapshot& s) { s.game_ready = true; });
  ui->frame();
  ui->key(ImGuiKey_Enter);
  EXPECT_EQ(ui->ui.notice_text, "VarnholtClient.exe nerastas.") << "a launch was attempted";

  // Tab reaches the other controls; with the focus frame on one of them,
  // Enter is that control's, not the call-to-action's.
  ui->ui.notice_text.clear();
  const ImGuiID settings_button = ui->find("Atidaryti Nustatymus")->id;
  for (int i = 0; i < 40 && ui->nav_id() != settings_button; ++i) ui->key(ImGuiKey_Tab);
  ASSERT_EQ(ui->nav_id(), settings_button) << "reachable with Tab";
  EXPECT_TRUE(ui->nav_visible());
  ui->key(ImGuiKey_Enter);
  EXPECT_EQ(ui->ui.active_tab, 3);
  EXPECT_TRUE(ui->ui.notice_text.empty());
}

TEST_F(UiTest, NavigationFrameIsGold) {
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_NavHighlight];
  EXPECT_FLOAT_EQ(c.x, 0.83f);
  EXPECT_FLOAT_EQ(c.y, 0.66f);
  EXPECT_FLOAT_EQ(c.z, 0.29f);
  EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
}

TEST_F(UiTest, AccountDialogKeys) {
  std::snprintf(ui->ui.auth_password, sizeof(ui->ui.auth_password), "%s", "abc");
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  // The first field has the keys at once; Tab goes on to the next one and
  // adds to its text instead of replacing it.
  ui->type("Ona");
  EXPECT_STREQ(ui->ui.auth_username, "Ona");
  ui->key(ImGuiKey_Tab);
  ui->type("d");
  EXPECT_STREQ(ui->ui.auth_password, "abcd");
  EXPECT_STREQ(ui->ui.auth_username, "Ona");

  // Enter in a field submits the form shown, as its main button does.
  ui->key(ImGuiKey_Enter);
  ASSERT_TRUE(ui->finish_account_request());
  ASSERT_EQ(server.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(ui->ui.auth_error, "Neteisingas slaptažodis");
  EXPECT_TRUE(ui->ui.auth_open);
  ASSERT_TRUE(ui->click("Registruotis"));
  ASSERT_TRUE(ui->click("El. paštas"));
  ui->type("ona@example.lt");
  ui->key(ImGuiKey_Enter);
  ASSERT_TRUE(ui->finish_account_request());
  ASSERT_EQ(server.requests_to("/api/auth/register").size(), 1u);
  EXPECT_NE(server.requests_to("/api/auth/register")[0].body.find("ona@example.lt"), std::string::npos);
  EXPECT_EQ(ui->ui.auth_error, "Šis vardas jau užimtas");

  // Esc closes the dialog as "Atšaukti" does, also from inside a field, and
  // what was typed stays.
  ASSERT_TRUE(ui->click("Kario vardas"));
  ui->type("s");
  ui->key(ImGuiKey_Escape);
  EXPECT_FALSE(ui->ui.auth_open);
  ui->frame();
  EXPECT_FALSE(ui->shown("Atšaukti"));
  EXPECT_STREQ(ui->ui.auth_username, "Onas");
  EXPECT_FALSE(ui->ui.auth_register_mode != true);
}

// A server that takes the sign-in and never answers: the window keeps
// drawing, the dialog stays open and modal with its busy line and inactive
// controls, and Esc cancels; the next try, answered, is applied as ever.
TEST_F(UiTest, SignInWithAHangingServerKeepsTheWindowResponsive) {
  test::TestServer hanging;
  hanging.post("/api/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    hanging.wait_for_release();
    res.set_content(R"({"ok": true, "token": "late-tok"})", "application/json");
  });
  test::TempDir other;
  ui.reset();
  LauncherBackend slow(hanging.base(), test::folders_in(other.path()), false);
  slow.refresh_requested = false;
  test::UiHarness h(&slow);
  h.frame();
  ASSERT_TRUE(h.click("Prisijungti / Registruotis"));
  h.frame();
  h.type("Ona");
  h.key(ImGuiKey_Tab);
  h.type("slaptas");
  h.key(ImGuiKey_Enter);
  ASSERT_TRUE(test::wait_until([&] { return hanging.in_flight() == 1; }));
  for (int i = 0; i < 5; ++i) h.frame();  // frames go on while the request hangs
  EXPECT_TRUE(h.drew("Jungiamasi")) << h.drawn_text();
  EXPECT_TRUE(h.ui.auth_open);
  for (const char* label : {"Prisijungti prie Varnholt", "Svečias", "Registruotis", "Kario vardas", "Slaptažodis"}) {
    ASSERT_TRUE(h.shown(label)) << label;
    EXPECT_TRUE(h.find(label)->disabled) << label;
  }
  ASSERT_TRUE(h.shown("Atšaukti"));
  EXPECT_FALSE(h.find("Atšaukti")->disabled);
  ASSERT_TRUE(h.click("Svečias"));
  EXPECT_TRUE(hanging.requests_to("/api/auth/guest").empty()) << "nothing else is sent meanwhile";
  EXPECT_FALSE(h.ui.account_task.busy() == false);

  h.key(ImGuiKey_Escape);
  EXPECT_FALSE(h.ui.auth_open);
  EXPECT_FALSE(h.ui.account_task.busy());
  h.frame();
  EXPECT_FALSE(h.drew("Jungiamasi"));
  EXPECT_FALSE(h.shown("Slaptažodis"));
  // The server's late answer to the cancelled request is not applied.
  hanging.release();
  ASSERT_TRUE(test::wait_until([&] { return hanging.in_flight() == 0; }));
  h.frame();
  EXPECT_EQ(slow.get_settings().auth_token, "");

  // Answered this time: signed in and closed, as before.
  ASSERT_TRUE(h.click("Prisijungti / Registruotis"));
  h.frame();
  h.key(ImGuiKey_Enter);
  ASSERT_TRUE(h.finish_account_request());
  EXPECT_FALSE(h.ui.auth_open);
  EXPECT_EQ(slow.get_settings().auth_token, "late-tok");
}

TEST_F(UiTest, PasswordIsForgottenAfterSignInAndAtSignOut) {
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ui->type("Ona");
  ui->key(ImGuiKey_Tab);
  ui->type("teisingas");
  ASSERT_TRUE(ui->click("Prisijungti prie Varnholt"));
  ASSERT_TRUE(ui->finish_account_request());
  ASSERT_EQ(backend->get_settings().auth_token, "login-tok");
  EXPECT_FALSE(ui->ui.auth_open);
  EXPECT_STREQ(ui->ui.auth_password, "");
  EXPECT_STREQ(ui->ui.auth_username, "Ona") << "the user name may stay";
  ui->frame();

  // However the dialog is closed, the password typed is gone, and the next
  // Enter after reopening sends none.
  ASSERT_TRUE(ui->click("Atsijungti"));
  ui->frame();
  enum Close { escape, cancel_button, title_bar };
  for (Close how : {escape, cancel_button, title_bar}) {
    ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
    ui->frame();
    ui->key(ImGuiKey_Tab);
    ui->type("kitas");
    ASSERT_STREQ(ui->ui.auth_password, "kitas");
    if (how == escape) {
      ui->key(ImGuiKey_Escape);
    } else if (how == cancel_button) {
      ASSERT_TRUE(ui->click("Atšaukti"));
    } else {
      ui->ui.auth_open = false;  // as the popup's close button does
    }
    ui->frame();
    EXPECT_FALSE(ui->shown("Slaptažodis")) << how;
    EXPECT_STREQ(ui->ui.auth_password, "") << how;
  }
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ui->key(ImGuiKey_Enter);
  ASSERT_TRUE(ui->finish_account_request());
  ASSERT_FALSE(server.requests_to("/api/auth/login").empty());
  EXPECT_NE(server.requests_to("/api/auth/login").back().body.find(R"("password":"")"), std::string::npos);
  ASSERT_TRUE(ui->click("Atšaukti"));

  // A password left in the field is gone once the session is signed out.
  ui->ui.auth_open = true;
  ui->frame();
  ui->key(ImGuiKey_Tab);
  ui->type("kitas");
  ui->ui.auth_open = false;
  std::snprintf(ui->ui.auth_password, sizeof(ui->ui.auth_password), "%s", "kitas");
  ui->frame();
  LauncherSettings signed_in = backend->get_settings();
  signed_in.auth_token = "elsewhere";
  backend->update_settings(signed_in);
  ui->frame();
  ASSERT_TRUE(ui->click("Atsijungti"));
  EXPECT_STREQ(ui->ui.auth_password, "");

  // A guest sign-in forgets it too.
  ui->frame();
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ui->key(ImGuiKey_Tab);
  ui->type("x");
  ASSERT_TRUE(ui->click("Svečias"));
  ASSERT_TRUE(ui->finish_account_request());
  EXPECT_STREQ(ui->ui.auth_password, "");
}

}  // namespace
}  // namespace varnholt
