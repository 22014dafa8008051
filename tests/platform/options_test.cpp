/*
 * Turns command-line arguments into startup options and checks the lookups behind them, then the
 * removal of a leftover executable. Names are matched whole and the program's own position is
 * skipped. The last test starts a separate program, so the arguments also pass through the real
 * system command line.
 */
#include <gtest/gtest.h>

#include "core/options.h"
#include "platform/text.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

using Args = std::vector<std::string>;

TEST(StartupOptions, GetCliArgRules) {
  struct Case {
    const char* what;
    Args args;
    const char* name;
    std::string expected;
  };
  // A lookup gives the argument right after the first exact match, whatever it looks like. An
  // absent name, a name in last place and an empty value all give an empty string, so callers
  // cannot tell them apart.
  const Case cases[] = {
      {"plain value", {"exe", "--server", "http://a"}, "--server", "http://a"},
      {"last argument has no value", {"exe", "--bundle", "x", "--server"}, "--server", ""},
      {"first of two wins", {"exe", "--server", "a", "--server", "b"}, "--server", "a"},
      {"case-sensitive", {"exe", "--SERVER", "a"}, "--server", ""},
      {"no prefix match", {"exe", "--serverx", "a"}, "--server", ""},
      {"no name=value form", {"exe", "--server=a", "b"}, "--server", ""},
      {"value may look like a flag", {"exe", "--server", "--steam"}, "--server", "--steam"},
      {"position 0 is the program", {"--server", "a"}, "--server", ""},
      {"empty value", {"exe", "--server", ""}, "--server", ""},
      {"non-ASCII value", {"exe", "--bundle", "C:\\Žaidimai\\Varnholt ąčęėįšųūž"}, "--bundle",
       "C:\\Žaidimai\\Varnholt ąčęėįšųūž"},
      {"absent", {"exe"}, "--server", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_cli_arg(c.args, c.name), c.expected) << c.what;
}

TEST(StartupOptions, FlagsCountAnywhereAfterTheProgram) {
  EXPECT_TRUE(has_cli_flag({"exe", "--steam"}, "--steam"));
  EXPECT_TRUE(has_cli_flag({"exe", "--server", "--steam"}, "--steam"));  // a value counts too
  EXPECT_FALSE(has_cli_flag({"--steam"}, "--steam"));
  EXPECT_FALSE(has_cli_flag({"exe", "--Steam"}, "--steam"));

  // "--steam" plays two parts here: it is the value taken by --server, and it also turns on
  // steam_mode, because the flag search does not skip values.
  StartupOptions o = parse_startup_options({"exe", "--server", "--steam", "--bundle", "Žaidimas"});
  EXPECT_EQ(o.server_override, "--steam");
  EXPECT_TRUE(o.steam_mode);
  EXPECT_FALSE(o.cleanup_old);
  EXPECT_EQ(o.bundle_dir, path_from_utf8("Žaidimas"));
  // Converting back to UTF-8 shows that the path kept its letters, whatever form the platform
  // stores paths in.
  EXPECT_EQ(path_to_utf8(o.bundle_dir), "Žaidimas");
}

TEST(StartupOptions, CleanupRemovesOnlyTheOldExecutable) {
  test::TempDir dir;
  auto exe = dir / "VarnholtLauncher.exe";
  test::write_file(exe, "new");
  test::write_file(dir / "VarnholtLauncher.exe.old.exe", "old");
  // The suffix follows the full file name, so the first ".exe" stays in the result.
  EXPECT_EQ(old_exe_path(exe), dir / "VarnholtLauncher.exe.old.exe");
  // The caller passes the current executable, not the old one; the old name is worked out from it.
  cleanup_old_executable(exe);
  EXPECT_FALSE(test::exists(dir / "VarnholtLauncher.exe.old.exe"));
  EXPECT_TRUE(test::exists(exe));
  cleanup_old_executable(exe);  // nothing left to delete: silent
  EXPECT_TRUE(test::exists(exe));
}

// Non-ASCII options travel from the real command line to the backend: the
// server address as the same UTF-8, the bundle folder as the same folder.
TEST(StartupOptions, NonAsciiOptionsReachTheBackend) {
  test::TempDir dir;
  // The space in the folder name also tests that the argument arrives in one piece.
  const std::filesystem::path bundle = dir.path() / path_from_utf8("Žaidimai Ąžuolas");
  std::filesystem::create_directories(bundle);
  const std::string server = "http://žaidimas.lt/Ąžuolas";
  ASSERT_EQ(test::run_and_wait(VARNHOLT_OPTIONS_PROBE, {"--server", server, "--bundle", path_to_utf8(bundle)},
                               dir.path()),
            0);
  // The probe leaves server.txt in the bundle folder it was given, so finding it here proves the
  // folder, and its bytes prove the server address.
  EXPECT_EQ(test::read_file(bundle / "server.txt"), server);
}

}  // namespace
}  // namespace varnholt
