#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cstring>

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
  EXPECT_EQ(play_status_detail(s, c), "  (5.0 / 10.0 MB · 1.5 MB/s · 3/7 failų)");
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

// Local-network sharing starts off; ticking it changes nothing until the
// save, which stores it on.
TEST_F(UiTest, LanSharingCheckboxIsOffAndStoredOnSave) {
  ui->ui.active_tab = 3;
  ui->frame();
  ASSERT_TRUE(ui->shown("Dalintis atnaujinimais vietiniame tinkle"));
  EXPECT_FALSE(backend->get_settings().lan_sharing);
  ASSERT_TRUE(ui->click("Dalintis atnaujinimais vietiniame tinkle"));
  EXPECT_FALSE(backend->get_settings().lan_sharing) << "nothing is stored before a save";
  ASSERT_TRUE(ui->click("Išsaugoti nustatymus"));
  EXPECT_TRUE(backend->get_settings().lan_sharing);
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
  EXPECT_EQ(ui->ui.auth_error, "Šis vardas jau užimtas");
  ASSERT_TRUE(ui->click("Prisijungti"));
  EXPECT_TRUE(ui->ui.auth_error.empty()) << "switching clears the error";
  EXPECT_FALSE(ui->shown("El. paštas"));
  EXPECT_STREQ(ui->ui.auth_username, "Žygis") << "typed text is kept";

  ASSERT_TRUE(ui->click("Svečias"));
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
  ASSERT_EQ(server.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(ui->ui.auth_error, "Neteisingas slaptažodis");
  EXPECT_TRUE(ui->ui.auth_open);
  ASSERT_TRUE(ui->click("Registruotis"));
  ASSERT_TRUE(ui->click("El. paštas"));
  ui->type("ona@example.lt");
  ui->key(ImGuiKey_Enter);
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

TEST_F(UiTest, PasswordIsForgottenAfterSignInAndAtSignOut) {
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ui->type("Ona");
  ui->key(ImGuiKey_Tab);
  ui->type("teisingas");
  ASSERT_TRUE(ui->click("Prisijungti prie Varnholt"));
  ASSERT_EQ(backend->get_settings().auth_token, "login-tok");
  EXPECT_FALSE(ui->ui.auth_open);
  EXPECT_STREQ(ui->ui.auth_password, "");
  EXPECT_STREQ(ui->ui.auth_username, "Ona") << "the user name may stay";
  ui->frame();

  // A password left in the field (typed, then the dialog cancelled) is gone
  // once the session is signed out.
  ASSERT_TRUE(ui->click("Atsijungti"));
  ui->frame();
  ASSERT_TRUE(ui->click("Prisijungti / Registruotis"));
  ui->frame();
  ui->key(ImGuiKey_Tab);
  ui->type("kitas");
  ui->key(ImGuiKey_Escape);
  ASSERT_STREQ(ui->ui.auth_password, "kitas");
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
  EXPECT_STREQ(ui->ui.auth_password, "");
}

}  // namespace
}  // namespace varnholt
