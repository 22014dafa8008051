/*
 * Starts a small recording program under the name VarnholtClient.exe and compares the arguments,
 * working folder and open descriptors it reports with what the settings call for. The fixture's
 * launch saves edited settings, starts the client and then polls for its output, because the
 * client is a separate process that writes in its own time. One backend serves all launches of a
 * test unless the test builds another, so edits made by one launch carry over to the next. The
 * failure tests damage or remove the executable and check the error text, and the last test builds
 * a Windows command line without starting anything.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/game_launch.h"
#include "core/launcher_backend.h"
#include "platform/text.h"
#include "support/helpers.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnholt {
namespace {

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test::folders_in(root.path());
    std::filesystem::copy_file(VARNHOLT_RECORDING_CLIENT, folders.base_dir / "VarnholtClient.exe");
#ifndef _WIN32
    // As downloaded through the manifest: no execute bit.
    chmod((folders.base_dir / "VarnholtClient.exe").c_str(), 0644);
#endif
    // Built after folders is filled in. A test that changes folders later has to build a new
    // backend, as the bundle folder test does.
    backend = std::make_unique<LauncherBackend>("", folders, false);
  }
  // Launches with `edit` applied to the settings; returns the arguments the
  // client received after its own path.
  std::vector<std::string> launch(const std::function<void(LauncherSettings&)>& edit) {
    LauncherSettings s = backend->get_settings();
    edit(s);
    backend->update_settings(s);
    const auto out = folders.base_dir / "received_args.txt";
    // Output of an earlier launch must be gone, or the wait below could accept its lines as the
    // new ones. Removal is retried because it can fail for a moment, for instance on Windows while
    // a file is still open.
    EXPECT_TRUE(test::wait_until([&] {
      std::error_code ec;
      std::filesystem::remove(out, ec);
      return !test::exists(out);
    }));
    std::string err;
    EXPECT_TRUE(backend->launch_game_client(&err)) << err;
    // The client writes a count line first; wait until every line is there.
    std::vector<std::string> args;
    // The file may be read half-written, so each attempt parses it from the start and drops the
    // lines gathered before.
    EXPECT_TRUE(test::wait_until([&] {
      std::istringstream in(test::read_file(out));
      std::string line;
      if (!std::getline(in, line) || line.empty()) return false;
      const size_t count = std::stoul(line);
      args.clear();
      while (std::getline(in, line)) args.push_back(line);
      // The count includes the client's own path, which is not among the lines: a count of 15 is
      // complete with 14 lines.
      return count >= 1 && args.size() == count - 1;
    }));
    return args;
  }
  std::string bundle() const { return path_to_utf8(folders.base_dir / "game_bundle"); }

  test::TempDir root;
  BackendFolders folders;
  std::unique_ptr<LauncherBackend> backend;
};

TEST_F(GameLaunchTest, ArgumentVectors) {
  struct Case {
    const char* what;
    std::function<void(LauncherSettings&)> edit;
    std::vector<std::string> tail;  // after --preset's value
  };
  // The order of the cases matters, since their settings add up in one backend. Display modes 0, 1
  // and 2 give 1440 x 900, 1600 x 900 and 1280 x 720, mode 3 gives full screen with the size of
  // mode 0, and the unknown mode 7 is launched like mode 0.
  const Case cases[] = {
      {"signed out", [](LauncherSettings&) {},
       {"--fps", "0", "--width", "1440", "--height", "900", "--fullscreen", "0", "--show-fps", "1"}},
      {"signed in, token before rsn",
       [](LauncherSettings& s) {
         s.auth_token = "tok-1";
         s.rsn = "Guest";
         s.fps_cap = 144;
         s.show_fps_hud = false;
       },
       {"--fps", "144", "--width", "1440", "--height", "900", "--fullscreen", "0", "--show-fps", "0", "--token",
        "tok-1", "--rsn", "Guest"}},
      {"full screen",
       [](LauncherSettings& s) {
         const std::string url = s.server_url;
         // Clears the token, name, frame cap and hidden counter left by the signed-in case, so the
         // later cases expect no --token. The server address is kept across the reset.
         s = LauncherSettings();
         s.server_url = url;
         s.display_mode = 3;
       },
       {"--fps", "0", "--width", "1440", "--height", "900", "--fullscreen", "1", "--show-fps", "1"}},
      {"unknown display mode", [](LauncherSettings& s) { s.display_mode = 7; },
       {"--fps", "0", "--width", "1440", "--height", "900", "--fullscreen", "0", "--show-fps", "1"}},
      {"1600 x 900", [](LauncherSettings& s) { s.display_mode = 1; },
       {"--fps", "0", "--width", "1600", "--height", "900", "--fullscreen", "0", "--show-fps", "1"}},
      {"quotes and a trailing backslash",
       [](LauncherSettings& s) {
         s.display_mode = 2;
         s.rsn = "Vardas \"Kietas\" \\";
       },
       {"--fps", "0", "--width", "1280", "--height", "720", "--fullscreen", "0", "--show-fps", "1", "--rsn",
        "Vardas \"Kietas\" \\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherSettings s = backend->get_settings();
    c.edit(s);
    auto args = launch(c.edit);
    // Server and preset are read back from the backend after the launch, so the table need not
    // repeat them.
    std::vector<std::string> expected = {"--server", backend->get_settings().server_url, "--bundle", bundle(),
                                         "--preset", backend->get_settings().graphics_preset};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args, expected);
  }
  EXPECT_EQ(test::read_file(folders.base_dir / "received_cwd.txt"), path_to_utf8(folders.base_dir));
}

TEST_F(GameLaunchTest, ServerAndPresetPassedAsStored) {
  auto args = launch([](LauncherSettings& s) {
    s.server_url = "https://play.varnholt.lt/";
    s.graphics_preset = "mano \"nustatymai\"";
  });
  // Fatal, because the lines below index into the list. The values of --server, --bundle and
  // --preset stand at positions 1, 3 and 5.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[1], "https://play.varnholt.lt/") << "trailing slash kept";
  EXPECT_EQ(args[5], "mano \"nustatymai\"");
}

TEST_F(GameLaunchTest, MissingClient) {
  std::filesystem::remove(folders.base_dir / "VarnholtClient.exe");
  std::string err;
  EXPECT_FALSE(backend->launch_game_client(&err));
  EXPECT_EQ(err, "VarnholtClient.exe nerastas.");
  std::filesystem::create_directories(folders.base_dir / "VarnholtClient.exe");  // a folder does not count
  // The caller may pass null when it does not want the error text; the failure is still returned.
  EXPECT_FALSE(backend->launch_game_client(nullptr));
}

TEST_F(GameLaunchTest, ClientThatCannotStart) {
  // The file exists here, so the check for a missing client passes and the start itself has to
  // fail, with its own message.
  test::write_file(folders.base_dir / "VarnholtClient.exe", "not a program");
  std::string err;
  EXPECT_FALSE(backend->launch_game_client(&err));
  EXPECT_EQ(err, "Nepavyko paleisti VarnholtClient.exe");
}

TEST_F(GameLaunchTest, BundleFolderFromTheCommandLineIsPassed) {
  // The space in the name shows that the path arrives as one argument and is not split.
  folders.bundle_dir = root / "kitas bundle";
  backend = std::make_unique<LauncherBackend>("", folders, false);
  auto args = launch([](LauncherSettings&) {});
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[2], "--bundle");
  EXPECT_EQ(args[3], path_to_utf8(folders.bundle_dir));
}

#ifndef _WIN32
// The client inherits standard input, output and error only: not a socket or
// a ".part" file the launcher has open while it downloads, even one opened
// without close-on-exec.
TEST_F(GameLaunchTest, ClientInheritsNoOtherDescriptor) {
  // Neither descriptor is marked close-on-exec, so both would reach the client if the launch did
  // not keep them from it.
  const int part = ::open((root / "x.pak.part").c_str(), O_WRONLY | O_CREAT, 0600);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Numbers below 3 are the standard streams, which the client may inherit, so a lower number
  // would make the check meaningless.
  ASSERT_GE(part, 3);
  ASSERT_GE(sock, 3);
  launch([](LauncherSettings&) {});
  ::close(part);
  ::close(sock);
  std::istringstream in(test::read_file(folders.base_dir / "received_fds.txt"));
  int fd = -1;
  std::string target;
  int listed = 0;
  while (in >> fd >> target) {
    ++listed;
    if (fd > 2) {
      // Listing one's own descriptors through /proc keeps one open there, so such a target is
      // accepted. The part file and the socket would show other targets.
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
  }
  // An empty or absent list would skip the loop and pass unnoticed.
  EXPECT_GE(listed, 1);
}
#endif

// Only builds text, so the Windows quoting is checked on every platform.
TEST(GameClientCommandLine, WindowsLineMatchesTheTable) {
  LauncherSettings s;
  s.server_url = "http://h/";
  s.auth_token = "t";
  s.rsn = "A \"B\"";
  std::vector<CommandArg> all{{"C:\\Games\\VarnholtClient.exe", true}};
  auto args = game_client_arguments(s, "C:\\Games\\game_bundle\\");
  all.insert(all.end(), args.begin(), args.end());
  // Text values are quoted even without spaces, while switches and numbers are not. The backslash
  // that ends the bundle path is doubled, since a single one would escape the closing quote, and
  // the quotes inside the name are escaped; the other backslashes stay single.
  EXPECT_EQ(build_windows_command_line(all),
            R"("C:\Games\VarnholtClient.exe" --server "http://h/" --bundle "C:\Games\game_bundle\\" --preset "high" )"
            R"(--fps 0 --width 1440 --height 900 --fullscreen 0 --show-fps 1 --token "t" --rsn "A \"B\"")");
}

}  // namespace
}  // namespace varnholt
