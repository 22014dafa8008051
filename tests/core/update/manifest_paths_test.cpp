#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/update/manifest.h"
#include "core/update/manifest_paths.h"
#include "core/update/self_update.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

TEST(ManifestPaths, HostileFormsAreIgnoredOnEveryBuild) {
  using namespace std::string_literals;
  const std::string hostile[] = {
      // Empty, or naming a folder.
      "", ".", "./", "sub/", "sub/.", "a//",
      // Above the folder.
      "..", "../x", "..\\x", "a/../../x", "a\\..\\x", "a/..", "a/..\\..\\x",
      // A root of their own: slashes, drives (also after "./" or in the
      // middle), UNC and device forms.
      "/etc/passwd", "\\x.txt", "//server/share/x", "\\\\server\\share\\x", "\\\\?\\C:\\x.dll",
      "\\\\.\\PhysicalDrive0", "C:/Windows/x.dll", "c:x.txt", "C:", "./C:/windows/x.dll", ".\\C:\\x.dll",
      "./c:x.dll", "data/C:/x.dll", "data\\D:x.dll", "a/./D:/x",
      // A stream of another file on NTFS.
      "co:lon.txt", "data/x.pak:stream",
      // Characters Windows refuses, control characters and NUL bytes.
      "a<b", "a>b", "a\"b", "a|b", "what?", "star*.pak", "tab\there", "line\nbreak", "a\0b"s, "x\0"s,
      "\0"s, "dir\0/x"s, "\x7f\x80.bin", "\xff.bin", "\xc0\xaf.bin", "\xed\xa0\x80.bin",
      // Trailing dots and spaces, which Windows drops.
      "trail.", "trail ", "dir./x", "dir /x", "...", "a/...", "a/x. ", "./ ",
      // Device names in any component, any case, with or without extension.
      "CON", "con", "PRN", "AUX", "NUL", "nul.txt", "NUL.tar.gz", "nul .txt", "COM1", "com9.log", "COM0",
      "LPT1", "lpt9.x", "aux/x.bin", "data/prn.txt", "CONIN$", "conout$.log", "COM\xc2\xb9", "lpt\xc2\xb3.txt",
  };
  for (const auto& p : hostile) {
    EXPECT_FALSE(manifest_path_is_safe(p)) << testing::PrintToString(p);
    EXPECT_EQ(normal_manifest_path(p), "") << testing::PrintToString(p);
  }

  struct Case {
    std::string path, normal;
  };
  const Case fine[] = {
      {"VarnholtClient.exe", "VarnholtClient.exe"},
      {"game_bundle/index.html", "game_bundle/index.html"},
      {"./data/x.pak", "data/x.pak"},
      {"data\\maps\\a.pak", "data/maps/a.pak"},
      {"data//x.pak", "data/x.pak"},
      {"a/./b.txt", "a/b.txt"},
      {"..a/b", "..a/b"},
      {"a..b", "a..b"},
      {".hidden", ".hidden"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"COM", "COM"},
      {"nul_x/lpt.txt", "nul_x/lpt.txt"},
      {"žaidimas/Ąžuolas.pak", "žaidimas/Ąžuolas.pak"},
      {" lead", " lead"},
  };
  for (const auto& c : fine) EXPECT_EQ(normal_manifest_path(c.path), c.normal) << c.path;
}

TEST(ManifestPaths, DestinationsLieUnderTheFolder) {
  test::TempDir dir;
  std::filesystem::path dest;
  ASSERT_TRUE(manifest_destination(dir.path(), "data/maps/a.pak", dest));
  EXPECT_EQ(dest, dir.path() / "data" / "maps" / "a.pak");
  // The result is checked too, not only the text.
  for (const char* bad : {"", "..", "a/..", "a/../..", "/x"}) {
    EXPECT_FALSE(manifest_destination(dir.path(), bad, dest)) << bad;
  }
  EXPECT_EQ(manifest_destination_key("Data/Ž.PAK"), manifest_destination_key("data/ž.pak"));
  EXPECT_EQ(manifest_destination_key("ΑΩ/Ф.pak"), manifest_destination_key("αω/ф.pak"));
  EXPECT_NE(manifest_destination_key("data/a.pak"), manifest_destination_key("data/b.pak"));
}

TEST(ManifestPaths, OneDestinationPerFileAndNeverTheLauncher) {
  auto entry = [](const std::string& path) {
    ManifestEntry e;
    e.path = path;
    e.url = "http://127.0.0.1:1/" + path;
    return e;
  };
  std::vector<ManifestEntry> files = {
      entry("data/x.pak"),                    // 0: superseded by 2
      entry("./data/x.pak"),                  // 1: superseded by 2
      entry("data\\X.PAK"),                   // 2: the last spelling wins
      entry("VarnholtLauncher.exe"),          // the launcher, by any spelling
      entry("./varnholtlauncher.EXE"),
      entry("VarnholtLauncher.exe.new.exe"),
      entry("VARNHOLTLAUNCHER.EXE.old.exe"),
      entry("VarnholtLauncher"),              // the running executable's own name
      entry("sub/VarnholtLauncher.exe"),      // 8: only a file of that name
      entry("../x"),
      entry("a.bin"),                         // 10
  };
  files.push_back(ManifestEntry{});  // no path, no url
  ManifestEntry no_url = entry("b.bin");
  no_url.url.clear();
  files.push_back(no_url);
  test::TempDir dir;
  const auto dests = client_file_destinations(files, dir.path(), {"VarnholtLauncher.exe", "VarnholtLauncher"});
  ASSERT_EQ(dests.size(), files.size());
  std::vector<std::string> used;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (!dests[i].empty()) used.push_back(std::to_string(i) + " " + dests[i].lexically_relative(dir.path()).generic_string());
  }
  EXPECT_EQ(used, (std::vector<std::string>{"2 data/X.PAK", "8 sub/VarnholtLauncher.exe", "10 a.bin"}));
}

// A manifest large enough to be worked out on several threads gives what one
// pass in order gives: the last spelling of a destination wins, also when
// its occurrences lie far apart, ignored elements stay ignored, and an
// element spelled otherwise than its normal form ("./a", "a\b"), on any
// thread's share, lies where its normal form does.
TEST(ManifestPaths, LargeManifestKeepsTheLastOccurrenceOfEachDestination) {
  auto entry = [](const std::string& path) {
    ManifestEntry e;
    e.path = path;
    e.url = "http://127.0.0.1:1/" + path;
    return e;
  };
  std::vector<ManifestEntry> files;
  std::map<std::string, size_t> last;  // lower-case destination -> element
  for (size_t i = 0; i < 60000; ++i) {
    // The first 40,000 name 40,000 destinations, the rest name the odd ones
    // again in another letter case: the even ones are last where they are.
    const size_t n = i < 40000 ? i : (i - 40000) * 2 + 1;
    std::string path = (i < 40000 ? "d" : "D") + std::to_string(n % 13) + "/f" + std::to_string(n) + ".bin";
    std::string spelled = path;
    if (i % 997 == 5) spelled = path = "../escape" + std::to_string(i);
    if (i % 1009 == 7) spelled = "./" + path;
    if (i % 1013 == 11) std::replace(spelled.begin(), spelled.end(), '/', '\\');
    files.push_back(entry(spelled));
    if (i % 997 != 5) {
      for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      last[path] = i;
    }
  }
  test::TempDir dir;
  const auto dests = client_file_destinations(files, dir.path(), {"VarnholtLauncher.exe"});
  ASSERT_EQ(dests.size(), files.size());
  std::set<size_t> expected;
  for (const auto& [key, i] : last) expected.insert(i);
  std::set<size_t> used;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (dests[i].empty()) continue;
    used.insert(i);
    ASSERT_EQ(dests[i], dir.path() / std::filesystem::path(normal_manifest_path(files[i].path)).make_preferred()) << i;
  }
  EXPECT_EQ(used, expected);
}

TEST(SelfUpdateSwap, MovesAsideAndRestoresWhenThePlacingFails) {
  test::TempDir dir;
  const auto exe = dir / "VarnholtLauncher.exe";
  test::write_file(exe, "running");
  test::write_file(dir / "VarnholtLauncher.exe.old.exe", "stale");
  test::write_file(dir / "VarnholtLauncher.exe.new.exe", "fresh");
  ASSERT_TRUE(swap_in_new_launcher(exe, dir / "VarnholtLauncher.exe.new.exe"));
  EXPECT_EQ(test::read_file(exe), "fresh");
  EXPECT_EQ(test::read_file(dir / "VarnholtLauncher.exe.old.exe"), "running");
  EXPECT_FALSE(test::exists(dir / "VarnholtLauncher.exe.new.exe"));

  // The new file cannot be moved into place: the old launcher comes back.
  EXPECT_FALSE(swap_in_new_launcher(exe, dir / "missing.new.exe"));
  EXPECT_EQ(test::read_file(exe), "fresh");
  EXPECT_FALSE(test::exists(dir / "VarnholtLauncher.exe.old.exe"));
}

}  // namespace
}  // namespace varnholt
