/*
 * Checks how LauncherBackend loads, saves and protects its settings, and how its folders are
 * resolved. Most tests share a fixture with a fresh temporary folder: they write
 * launcher_config.json by hand or save through update_settings, then build another backend to see
 * what a new start would read. The session token is also checked apart from that file, through
 * load_session_token and store_session_token on the same config folder. The last tests call
 * resolve_folders and per_user_settings_root directly. Some tests change process-wide environment
 * variables or the umask and put them back at their end, so they must not run beside other threads
 * that read them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/launcher_backend.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

#ifdef _WIN32
// A saved file is expected to use the platform's own line ending, so the exact-byte comparison
// needs a different text on Windows.
constexpr const char* kNl = "\r\n";
#else
constexpr const char* kNl = "\n";
#endif

// Puts kNl between the parts and none after the last, so "{" and "}" give "{", a line break and
// "}". An expected text built this way therefore also checks that the file does not end with a
// line break.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  bool first = true;
  for (const char* p : parts) {
    if (!first) out += kNl;
    out += p;
    first = false;
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  test::TempDir root;
  // Initialised from root, so it has to stay declared below it: members are built in declaration
  // order.
  BackendFolders folders = test::folders_in(root.path());
  std::filesystem::path config_file() const { return folders.config_dir / "launcher_config.json"; }
  void write_config(const std::string& text) { test::write_file(config_file(), text); }
  // Builds and drops a whole backend on each call, so the result is what a new start would see,
  // with the token from protected storage included, and not what another live backend holds in
  // memory. It is more than a read: building a backend can rewrite the file when it finds a clear
  // token there.
  LauncherSettings load() { return LauncherBackend("", folders, false).get_settings(); }
};

// Pins the whole format: members in alphabetical order, two spaces of indentation, and each
// default value except server_url, which is set here. A new setting or a changed default has to be
// entered in this text too.
TEST_F(ConfigTest, FreshSaveHasExactBytes) {
  LauncherBackend b("", folders, false);
  EXPECT_FALSE(test::exists(config_file())) << "nothing is written before the first save";
  LauncherSettings s = b.get_settings();
  s.server_url = "http://127.0.0.1:1";
  b.update_settings(s);
  EXPECT_EQ(test::read_file(config_file()), lines({"{", R"(  "account_id": "",)", R"(  "auth_token": "",)",
                                                    R"(  "display_mode": 0,)", R"(  "download_limit_kib": 0,)",
                                                    R"(  "fps_cap": 0,)",
                                                    R"(  "graphics_preset": "high",)",
                                                    R"(  "lan_sharing": false,)", R"(  "lan_upload_limit_kib": 20480,)",
                                                    R"(  "rsn": "",)",
                                                    R"(  "server_url": "http://127.0.0.1:1",)",
                                                    R"(  "show_fps_hud": true,)", R"(  "username": "",)",
                                                    R"(  "vsync": true)", "}"}));
}

TEST_F(ConfigTest, LithuanianTextIsRawUtf8AndRoundTrips) {
  LauncherSettings s;
  s.rsn = "Žalgiris \"ąčęėįšųūž\"";
  // In memory this holds one backslash and a real tab. In the file they must appear escaped, as
  // two backslashes and as a backslash followed by t.
  s.username = "vardas\\su\tžyme";
  s.graphics_preset = "ultra";
  s.display_mode = 3;
  // A negative cap has to come back as it was, so neither saving nor loading may clamp it.
  s.fps_cap = -5;
  s.show_fps_hud = false;
  s.download_limit_kib = 20480;
  s.lan_sharing = true;
  {
    LauncherBackend b("", folders, false);
    b.update_settings(s);
  }
  const std::string text = test::read_file(config_file());
  EXPECT_NE(text.find(R"("rsn": "Žalgiris \"ąčęėįšųūž\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("username": "vardas\\su\tžyme")"), std::string::npos) << text;
  // Letters outside ASCII must be stored as their own bytes and not as numeric escapes, so the
  // file stays readable in an editor.
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(load(), s);
}

// Each case starts from default settings and lists just the members the text should change. An
// empty edit therefore means the whole text was rejected and every default kept.
TEST_F(ConfigTest, TolerantLoads) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(LauncherSettings&)> expect;  // edits applied to defaults
  };
  const Case cases[] = {
      {"array", "[1,2]", [](LauncherSettings&) {}},
      {"not JSON", "server_url = x", [](LauncherSettings&) {}},
      {"empty", "", [](LauncherSettings&) {}},
      {"only fps_cap (an older file: no download limit)", R"({"fps_cap": 144})",
       [](LauncherSettings& s) { s.fps_cap = 144; }},
      {"download limit", R"({"download_limit_kib": 5120})", [](LauncherSettings& s) { s.download_limit_kib = 5120; }},
      {"local-network sharing on", R"({"lan_sharing": true})", [](LauncherSettings& s) { s.lan_sharing = true; }},
      {"local-network sharing of another type stays off", R"({"lan_sharing": 1, "rsn": "r"})",
       [](LauncherSettings& s) { s.rsn = "r"; }},
      {"download limit of another type", R"({"download_limit_kib": "5120", "rsn": "r"})",
       [](LauncherSettings& s) { s.rsn = "r"; }},
      {"wrong member types skipped",
       R"({"fps_cap": "60", "display_mode": 1.5, "show_fps_hud": 0, "vsync": false, "rsn": 5, "username": "u"})",
       [](LauncherSettings& s) {
         // A member of the wrong type costs only itself. The four mistyped ones, fps_cap,
         // display_mode, show_fps_hud and rsn, keep their defaults, while vsync and username from
         // the same object are still taken.
         s.vsync = false;
         s.username = "u";
       }},
      {"out-of-table display mode kept", R"({"display_mode": 7, "fps_cap": -1})",
       [](LauncherSettings& s) {
         // Loading checks the type but not the range, so 7 is kept here. The choice of a window
         // size for an unknown mode is left to the launch of the game client.
         s.display_mode = 7;
         s.fps_cap = -1;
       }},
      {"trailing text ignored", R"({"graphics_preset": "balanced"} {"graphics_preset": "ultra"} junk)",
       [](LauncherSettings& s) { s.graphics_preset = "balanced"; }},
      {"CRLF accepted", "{\r\n  \"rsn\": \"a\"\r\n}", [](LauncherSettings& s) { s.rsn = "a"; }},
  };
  // The cases reuse one config folder, and each write replaces the previous text. No case contains
  // a token, so nothing can pass from one to the next through protected storage.
  for (const auto& c : cases) {
    write_config(c.text);
    LauncherSettings expected;
    c.expect(expected);
    EXPECT_EQ(load(), expected) << c.what;
  }
}

TEST_F(ConfigTest, TokenNeverInClearAndMigratedFromClearFileAtLoad) {
  write_config(R"({"auth_token": "clear-token-123", "rsn": "Vardas", "fps_cap": 30})");
  {
    // A player who only starts the launcher (no save of any kind) must not
    // keep the token in the clear.
    LauncherBackend b("", folders, false);
    // The token must still reach the caller during the very start that moves it out of the clear
    // file, or the player would be signed out by the move.
    EXPECT_EQ(b.get_settings().auth_token, "clear-token-123");
  }
  // Looks through every file in the folder and not just the settings file, so a temporary or
  // backup copy with the clear token would fail the test too.
  for (const auto& rel : test::list_files(folders.config_dir)) {
    EXPECT_EQ(test::read_file(folders.config_dir / rel).find("clear-token-123"), std::string::npos) << rel;
  }
  const std::string text = test::read_file(config_file());
  EXPECT_NE(text.find(R"("auth_token": "")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fps_cap": 30)"), std::string::npos) << "the other settings are kept";
  // The file now holds an empty token, so this value can only have come from protected storage.
  EXPECT_EQ(load().auth_token, "clear-token-123");
  EXPECT_EQ(load().rsn, "Vardas");

  // Signing out removes every stored copy.
  {
    LauncherBackend b("", folders, false);
    b.logout_account();
  }
  EXPECT_EQ(load().auth_token, "");
  // A token kept as a file in this folder must be deleted and not merely emptied, so the settings
  // file is the one name left.
  EXPECT_EQ(test::list_files(folders.config_dir), std::vector<std::string>{"launcher_config.json"});
}

// A save that keeps the session leaves the protected storage alone (on Linux
// each store there is a Secret Service call, up to a second when it hangs).
TEST_F(ConfigTest, UnchangedSessionIsNotStoredAgain) {
  LauncherBackend b("", folders, false);
  LauncherSettings s = b.get_settings();
  s.auth_token = "session-1";
  b.update_settings(s);
  // Fatal on purpose: if the first save never reached the storage, the checks below would pass
  // without showing anything.
  ASSERT_EQ(load_session_token(folders.config_dir), "session-1");
  // Removed behind the backend's back: a save that went to the storage again
  // would put it back.
  ASSERT_TRUE(store_session_token(folders.config_dir, ""));
  // The settings still carry session-1, the value the backend saved last, so only an unrelated
  // member differs in this save.
  s.fps_cap = 120;
  b.update_settings(s);
  EXPECT_EQ(load_session_token(folders.config_dir), "");
  s.auth_token = "session-2";
  b.update_settings(s);
  EXPECT_EQ(load_session_token(folders.config_dir), "session-2") << "a changed session is stored";
  // Protected storage may lie outside the temporary folder, so the session is removed here and
  // does not outlive the test.
  b.logout_account();
}

// The leftovers hold a text cut off inside rsn. Reading either of them in place of the real file
// could not give "before", and a save blocked by an existing temporary name would not give
// "after".
TEST_F(ConfigTest, InterruptedWriteKeepsThePreviousFile) {
  LauncherSettings s;
  s.rsn = "before";
  {
    LauncherBackend b("", folders, false);
    b.update_settings(s);
  }
  // Half-written temporaries left by a killed process (of this launcher or
  // of an older one) do not disturb a load or the next save.
  test::write_file(folders.config_dir / "launcher_config.json.tmp", "{\"rsn\": \"hal");
  test::write_file(folders.config_dir / "launcher_config.json.0123456789abcdef.tmp", "{\"rsn\": \"hal");
  EXPECT_EQ(load().rsn, "before");
  LauncherBackend b("", folders, false);
  s.rsn = "after";
  b.update_settings(s);
  EXPECT_EQ(load().rsn, "after");
}

TEST_F(ConfigTest, InvalidUtf8IsWrittenWithReplacementCharacters) {
  LauncherSettings s;
  // C5 opens a two-byte UTF-8 letter, and the string ends before its second byte.
  s.server_url = std::string("https://play.varnholt.lt/\xC5");  // cut inside a letter
  s.rsn = "ok";
  {
    LauncherBackend b("", folders, false);
    b.update_settings(s);
  }
  LauncherSettings got = load();
  EXPECT_EQ(got.rsn, "ok");
  // The lone C5 comes back as EF BF BD, the UTF-8 form of U+FFFD. One damaged member thus changes
  // only its own bad byte, and the save as a whole still succeeds.
  EXPECT_EQ(got.server_url, "https://play.varnholt.lt/\xEF\xBF\xBD");
}

TEST_F(ConfigTest, ServerOverrideIsInMemoryUntilSaved) {
  LauncherBackend b("http://override", folders, false);
  EXPECT_EQ(b.get_settings().server_url, "http://override");
  EXPECT_FALSE(test::exists(config_file()));
  // Saving the settings just as they were returned is enough to make the override permanent,
  // because get_settings already includes it.
  b.update_settings(b.get_settings());
  EXPECT_NE(test::read_file(config_file()).find("http://override"), std::string::npos);
}

#ifndef _WIN32
TEST_F(ConfigTest, FolderIsPrivateAndRefusedWhenOthersCanWrite) {
  namespace fs = std::filesystem;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the text behind getenv's pointer may be gone once the variable is changed.
  // Afterwards the pointer itself serves only to tell whether the variable was set.
  const std::string saved_bus = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the session goes to files in the folder
  // With an empty mask the system takes no permission bits away, so the 0700 expected below must
  // come from the backend itself. The mask is restored as soon as the folders exist.
  const mode_t saved_umask = ::umask(0);
  // Two levels are missing here, which makes the backend create the parent as well. Both have to
  // be private.
  folders.config_dir = root.path() / "xdg" / "Varnholt";
  { LauncherBackend b("", folders, false); }
  ::umask(saved_umask);
  for (const auto& dir : {folders.config_dir, folders.config_dir.parent_path()}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir << " even under umask 000";
  }

  struct Case {
    const char* what;
    // Giving a folder to another user normally needs root, so that case is skipped for an ordinary
    // user and does not fail.
    std::function<bool(const fs::path&)> expose;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& d) { return ::chmod(d.c_str(), 0777) == 0; }},
      {"writable by the group", [](const fs::path& d) { return ::chmod(d.c_str(), 0770) == 0; }},
      {"owned by another user", [](const fs::path& d) { return ::chown(d.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir r;
    BackendFolders f = test::folders_in(r.path());
    fs::create_directories(f.config_dir);
    // The folder starts out private while the session is planted, and is opened to others only
    // afterwards. It then looks like a folder in which somebody else could have left that session.
    fs::permissions(f.config_dir, fs::perms::owner_all);
    ASSERT_TRUE(store_session_token(f.config_dir, "planted-by-someone"));
    if (!c.expose(f.config_dir)) continue;
    // Listed before the backend exists, so the comparison at the end of the loop shows whether the
    // backend added or removed a file.
    const auto planted = test::list_files(f.config_dir);
    LauncherBackend b("", f, false);
    EXPECT_EQ(b.get_settings().auth_token, "") << "a session found there is not taken";
    LauncherSettings s = b.get_settings();
    s.auth_token = "tok-mine";
    b.update_settings(s);
    EXPECT_EQ(b.get_settings().auth_token, "tok-mine") << "the session lives in memory";
    // load_session_token still reads from the exposed folder, so the refusal checked above is the
    // backend's doing. This also proves that the save did not overwrite the planted session with
    // tok-mine.
    EXPECT_EQ(load_session_token(f.config_dir), "planted-by-someone") << "and is never stored there";
    auto now = test::list_files(f.config_dir);
    // The settings themselves may still be saved in such a folder. Only the session is kept out,
    // so this name is left out of the comparison.
    now.erase(std::remove(now.begin(), now.end(), "launcher_config.json"), now.end());
    EXPECT_EQ(now, planted);
  }
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
}
#endif

// A stored server address is replaced by the one given on the command line,
// which is applied after the file is read.
TEST_F(ConfigTest, ServerOverrideWinsOverTheStoredAddress) {
  write_config(R"({"server_url": "http://stored.example", "rsn": "A"})");
  LauncherBackend b("http://override.example", folders, false);
  EXPECT_EQ(b.get_settings().server_url, "http://override.example");
  // Shows that the file was read in full and that the override replaced the address alone.
  EXPECT_EQ(b.get_settings().rsn, "A");
}

// A file that cannot be read stays on disk as it is (the player may repair
// it) until the first save replaces it.
TEST_F(ConfigTest, BrokenFileIsLeftUntouchedUntilTheNextSave) {
  // The fps_cap member is complete, but the text breaks off inside rsn. Nothing is salvaged from
  // such a file: the cap stays at its default 0 and does not become 60.
  const std::string broken = "{\"fps_cap\": 60, \"rsn\": \"cut off";
  write_config(broken);
  LauncherBackend b("", folders, false);
  EXPECT_EQ(b.get_settings(), LauncherSettings());
  EXPECT_EQ(test::read_file(config_file()), broken);
  b.update_settings(b.get_settings());
  EXPECT_NE(test::read_file(config_file()).find(R"("fps_cap": 0)"), std::string::npos);
}

// The assets folder beside the launcher wins even when the source tree has one too, and it is also
// the answer when neither exists. Without a settings root the config folder becomes userdata
// beside the launcher.
TEST(BackendFolders, ResolvedFromTheExecutableAndTheSettingsRoot) {
  test::TempDir root;
  const auto exe = root / "a" / "b" / "VarnholtLauncher.exe";
  const auto base = exe.parent_path();
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // made under root
    bool settings_root;
    std::filesystem::path assets, config;
  };
  const Case cases[] = {
      {"assets beside the launcher", {"a/b/launcher_assets", "launcher/assets"}, true, base / "launcher_assets",
       root / "settings" / "Varnholt"},
      {"assets of a source tree two levels up", {"launcher/assets"}, true, root / "launcher" / "assets",
       root / "settings" / "Varnholt"},
      {"no assets anywhere: the first choice", {}, false, base / "launcher_assets", base / "userdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assets made for one case would satisfy the search in the next, so both trees are cleared
    // first. That also removes the launcher's own folder, which has to be made again.
    std::filesystem::remove_all(root / "a");
    std::filesystem::remove_all(root / "launcher");
    std::filesystem::create_directories(base);
    for (const auto& f : c.folders) std::filesystem::create_directories(root / f);
    const auto settings = c.settings_root ? std::optional<std::filesystem::path>(root / "settings") : std::nullopt;
    const BackendFolders f = resolve_folders(exe, settings, root / "bundle");
    EXPECT_EQ(f.base_dir, base);
    EXPECT_EQ(f.assets_dir, c.assets);
    EXPECT_EQ(f.config_dir, c.config);
    EXPECT_EQ(f.bundle_dir, root / "bundle");
  }
}

#ifndef _WIN32
TEST(BackendFolders, SettingsRootFromTheEnvironment) {
  struct Case {
    const char* xdg;   // nullptr = unset
    const char* home;  // nullptr = unset
    std::optional<std::filesystem::path> expected;
  };
  // XDG_CONFIG_HOME counts only as an absolute path; when it is relative, empty or unset, .config
  // under HOME is used. A relative or missing HOME gives no root at all, so settings never depend
  // on the current folder.
  const Case cases[] = {
      {"/x/config", "/home/p", std::filesystem::path("/x/config")},
      {"relative/config", "/home/p", std::filesystem::path("/home/p/.config")},
      {"", "/home/p", std::filesystem::path("/home/p/.config")},
      {nullptr, "/home/p", std::filesystem::path("/home/p/.config")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // The loop below overwrites both variables, so their values are copied first and the old
  // pointers are only tested for null.
  const std::string xdg_copy = saved_xdg ? saved_xdg : "", home_copy = saved_home ? saved_home : "";
  // Null removes the variable while an empty text sets it to nothing; the table needs both states.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    // A failed expectation does not leave the loop, so the variables are still restored after it.
    EXPECT_EQ(per_user_settings_root(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  set("XDG_CONFIG_HOME", saved_xdg ? xdg_copy.c_str() : nullptr);
  set("HOME", saved_home ? home_copy.c_str() : nullptr);
}
#else
TEST(BackendFolders, SettingsRootIsTheLocalApplicationDataFolder) {
  auto root = per_user_settings_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*root));
}
#endif

}  // namespace
}  // namespace varnholt
