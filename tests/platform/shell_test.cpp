#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "platform/shell.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// A stand-in opener in a PATH folder: records its arguments and its process id.
void install_opener(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& out) {
  const auto p = dir / name;
  test::write_file(p, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + out.string() + ".tmp\"\necho $$ > \"" +
                          out.string() + ".pid\"\n/bin/mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  chmod(p.c_str(), 0755);
}

TEST(OpenFolder, FindsTheOpenerOnPathAndLeavesNoZombie) {
  struct Case {
    const char* what;
    std::vector<std::string> installed;  // in the second PATH folder
    std::string expected;                // "" = nothing is started
  };
  const Case cases[] = {
      {"xdg-open on PATH", {"xdg-open", "gio"}, "xdg-open|/games/Žaidimas|"},
      {"gio as the fallback", {"gio"}, "gio|open|/games/Žaidimas|"},
      {"neither: nothing happens", {}, ""},
  };
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "bin");
    const auto out = dir / "opened.txt";
    for (const auto& name : c.installed) install_opener(dir / "bin", name, out);
    // A relative entry and a folder without the program come first.
    setenv("PATH", ("relative:" + (dir / "empty").string() + ":" + (dir / "bin").string()).c_str(), 1);
    open_folder("/games/Žaidimas");
    setenv("PATH", saved.c_str(), 1);
    if (c.expected.empty()) {
      EXPECT_TRUE(test::list_files(dir.path()).empty());
      continue;
    }
    ASSERT_TRUE(test::wait_until([&] { return test::exists(out); }));
    std::string got = test::read_file(out);
    got = got.substr(got.rfind('/', got.find('|')) + 1);  // the program's name, not its folder
    EXPECT_EQ(got, c.expected);
    // Reaped once it ends: its process entry goes away instead of staying a zombie.
    const std::string pid = test::read_file(dir / "opened.txt.pid");
    const std::filesystem::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
    EXPECT_TRUE(test::wait_until([&] { return !test::exists(proc); })) << proc;
  }
}

}  // namespace
}  // namespace varnholt
