/*
 * Checks how manifest paths are judged and turned into files under the launcher folder, and how
 * the launcher's executable is exchanged for a downloaded one. The path verdicts work on plain
 * strings, while the exchange runs on small text files in a temporary folder, so their contents
 * tell which file ended up under which name.
 */
#include <gtest/gtest.h>

#include "core/manifest_paths.h"
#include "core/self_update.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

TEST(ManifestPaths, OnlyFilesInsideTheLauncherFolder) {
  struct Case {
    const char* path;
    bool safe;
  };
  // Both slash kinds separate parts, and a part that is exactly ".." is refused wherever it
  // stands: "a..b" and "..a/b" pass, but "a/.." fails although it climbs no higher than the folder
  // itself.
  const Case cases[] = {
      {"VarnholtClient.exe", true},   {"game_bundle/index.html", true}, {"data\\maps\\a.pak", true},
      {"a/./b.txt", true},            {"..a/b", true},                  {"a..b", true},
      {"", false},                    {"../x", false},                  {"..\\x", false},
      {"a/../../x", false},           {"a\\..\\x", false},              {"a/..", false},
      {"..", false},                  {"/etc/passwd", false},           {"\\x.txt", false},
      {"C:/Windows/x.dll", false},    {"c:x.txt", false},               {"\\\\server\\share\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_path_is_safe(c.path), c.safe) << c.path;
  test::TempDir dir;
  EXPECT_EQ(manifest_destination(dir.path(), "data\\maps/a.pak"), dir.path() / "data" / "maps" / "a.pak");
}

TEST(SelfUpdateSwap, MovesAsideAndRestoresWhenThePlacingFails) {
  test::TempDir dir;
  const auto exe = dir / "VarnholtLauncher.exe";
  test::write_file(exe, "running");
  // A backup left by an earlier update must not block the swap; it is replaced by the launcher now
  // moved aside.
  test::write_file(dir / "VarnholtLauncher.exe.old.exe", "stale");
  test::write_file(dir / "VarnholtLauncher.exe.new.exe", "fresh");
  ASSERT_TRUE(swap_in_new_launcher(exe, dir / "VarnholtLauncher.exe.new.exe"));
  EXPECT_EQ(test::read_file(exe), "fresh");
  EXPECT_EQ(test::read_file(dir / "VarnholtLauncher.exe.old.exe"), "running");
  EXPECT_FALSE(test::exists(dir / "VarnholtLauncher.exe.new.exe"));

  // The new file cannot be moved into place: the old launcher comes back.
  EXPECT_FALSE(swap_in_new_launcher(exe, dir / "missing.new.exe"));
  EXPECT_EQ(test::read_file(exe), "fresh");
  // The "running" backup of the first swap is gone too: "fresh" took that name on its way aside
  // and gave it up when it was moved back.
  EXPECT_FALSE(test::exists(dir / "VarnholtLauncher.exe.old.exe"));
}

}  // namespace
}  // namespace varnholt
