#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "platform/secret_store.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  auto p = dir / "a.json";
  test::write_file(p, "old contents that are longer");
  ASSERT_TRUE(write_file_atomically(p, "new", false));
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  // A name the file system still holds, but with no room left for the
  // temporary's longer name beside it: the temporary cannot be made.
  auto p = dir / (std::string(240, 'n') + ".json");
  test::write_file(p, "old");
  ASSERT_EQ(test::read_file(p), "old");
  EXPECT_FALSE(write_file_atomically(p, "new", false));
  EXPECT_EQ(test::read_file(p), "old");
  EXPECT_EQ(test::list_files(dir.path()).size(), 1u);
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "b.json", "x", false));
}

// A client file may be a symbolic link to the real one; it counts as the file
// it leads to, so verification does not download it again every cycle.
TEST(RegularFileSize, FollowsLinks) {
  test::TempDir dir;
  test::write_file(dir / "real.pak", "twelve bytes");
  std::filesystem::create_directories(dir / "folder");
  std::error_code ec;
  std::filesystem::create_symlink(dir / "real.pak", dir / "link.pak", ec);
  std::filesystem::create_symlink(dir / "folder", dir / "folder_link", ec);
  std::filesystem::create_symlink(dir / "gone.pak", dir / "dangling.pak", ec);
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "link.pak", ec))) {
    GTEST_SKIP() << "this system makes no symbolic links here";  // e.g. Windows without the right
  }
  uint64_t size = 0;
  EXPECT_TRUE(regular_file_size(dir / "link.pak", size));
  EXPECT_EQ(size, 12u);
  EXPECT_FALSE(regular_file_size(dir / "folder_link", size)) << "a link to a folder is no file";
  EXPECT_FALSE(regular_file_size(dir / "dangling.pak", size));
}

TEST(AtomicWrite, RacingWritersEachPublishAWholeFile) {
  test::TempDir dir;
  const auto p = dir / "launcher_config.json";
  const std::string contents[2] = {std::string(48 * 1024, 'a'), std::string(40 * 1024, 'b')};
  test::write_file(p, contents[0]);
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0}, mixed_reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string got = test::read_file(p);
      if (!got.empty() && got != contents[0] && got != contents[1]) ++mixed_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        if (!write_file_atomically(p, contents[w], false)) ++failed_writes;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
#ifndef _WIN32
  // Windows refuses to replace a file while the reader has it open; such a
  // write fails whole, which the checks below cover.
  EXPECT_EQ(failed_writes.load(), 0);
#endif
  EXPECT_EQ(mixed_reads.load(), 0);
  const std::string last = test::read_file(p);
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"launcher_config.json"});
}

TEST(FreshFile, NeverWritesThroughALinkAtItsName) {
  test::TempDir dir;
  test::write_file(dir / "outside" / "victim.txt", "victim");
  std::error_code ec;
  std::filesystem::create_symlink(dir / "outside" / "victim.txt", dir / "x.part", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_directory_symlink(dir / "outside", dir / "folder.part");
  for (const char* name : {"x.part", "folder.part", "stale.part", "deep/er/new.part"}) {
    if (std::string(name) == "stale.part") test::write_file(dir / name, "stale bytes");
    std::FILE* f = create_fresh_file(dir / name);
    ASSERT_NE(f, nullptr) << name;
    std::fputs("fresh", f);
    std::fclose(f);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / name)) << name;
    EXPECT_EQ(test::read_file(dir / name), "fresh") << name;
  }
  EXPECT_EQ(test::read_file(dir / "outside" / "victim.txt"), "victim");
  EXPECT_EQ(test::list_files(dir / "outside"), std::vector<std::string>{"victim.txt"});
}

#ifndef _WIN32
// Another local user who can write into the folder plants links at the
// temporary names of the key, the sealed token and the configuration; the
// writes must never land in the files they point to.
TEST(TempFiles, PlantedLinksNeverCaptureTheKeyOrTheToken) {
  test::TempDir dir, attacker;
  const char* names[] = {"launcher_session.key.tmp", "launcher_session.sealed.tmp", "launcher_config.json.tmp"};
  for (const char* name : names) {
    test::write_file(attacker / name, "");
    std::filesystem::create_symlink(attacker / name, dir / name);
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the sealed file, not a Secret Service
  EXPECT_TRUE(store_session_token(dir.path(), "tok-planted-0123456789"));
  EXPECT_TRUE(write_file_atomically(dir / "launcher_config.json", "{}", true));
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  for (const char* name : names) EXPECT_EQ(test::read_file(attacker / name), "") << name;
  EXPECT_EQ(load_session_token(dir.path()), "tok-planted-0123456789");
  for (const char* name : {"launcher_session.key", "launcher_session.sealed", "launcher_config.json"}) {
    const auto perms = std::filesystem::symlink_status(dir / name).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << name;
  }
  store_session_token(dir.path(), "");
}
#endif

}  // namespace
}  // namespace varnholt
