// The self-update runs in a child process: a small program runs one update
// cycle against a server that offers a new launcher (a program that records
// its arguments), as the installed launcher would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

// Sets up a folder like that of an installed launcher, with a server offering its replacement. A
// test calls offer() to choose the manifest, runs exe as a child process, and then compares the
// files on disk with old_bytes and new_bytes.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_dir = root / "launcher";
    std::filesystem::create_directories(launcher_dir);
    exe = launcher_dir / "VarnholtLauncher.exe";
    // The update replaces the very file it runs from, so a copy is run and the built program stays
    // intact for the next test.
    std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, exe);
    old_bytes = test::read_file(exe);
    new_bytes = test::read_file(VARNHOLT_RECORDING_CLIENT);
    server.serve("/files/launcher.exe", 200, new_bytes, "application/octet-stream");
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
  }
  void offer(const std::string& version, const std::string& digest) {
    nlohmann::json files = nlohmann::json::array();
    // An empty digest leaves the list of files empty: the download is still offered, but with
    // nothing to check it against.
    if (!digest.empty()) files.push_back({{"path", "VarnholtLauncher.exe"}, {"sha256", digest}});
    const std::string m = nlohmann::json{{"launcher_version", version},
                                         {"launcher_exe_url", server.url("/files/launcher.exe")},
                                         {"files", files}}
                              .dump();
    // The local string m hides the mutex of the same name, hence this->m. The text is built
    // beforehand, so the lock covers only the assignment.
    std::lock_guard<std::mutex> lock(this->m);
    manifest = m;
  }
  std::filesystem::path with_suffix(const char* suffix) const {
    auto p = exe;
    // Appending keeps the first extension: ".old.exe" gives VarnholtLauncher.exe.old.exe, the name
    // the swap uses for its backup.
    p += suffix;
    return p;
  }

  test::TempDir root;
  std::filesystem::path launcher_dir, exe;
  std::string old_bytes, new_bytes;
  std::mutex m;
  std::string manifest;
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(SelfUpdateTest, ReplacesItselfAndStartsTheNewLauncher) {
  offer("2.0.0", test::sha256_hex_of(new_bytes));
  EXPECT_EQ(test::run_and_wait(exe, {server.base()}, root.path()), 0) << "the old process ends with code 0";
  EXPECT_EQ(test::read_file(exe), new_bytes);
  EXPECT_EQ(test::read_file(with_suffix(".old.exe")), old_bytes);
  EXPECT_FALSE(test::exists(with_suffix(".new.exe")));
  const auto received = launcher_dir / "received_args.txt";
  // The new launcher is a process of its own and may still be starting when the old one has ended,
  // so its output is polled for.
  ASSERT_TRUE(test::wait_until([&] { return test::exists(received); }));
  EXPECT_EQ(test::read_file(received), "2\n--cleanup-old\n");
}

TEST_F(SelfUpdateTest, KeepsTheRunningLauncherWithoutAGoodDigest) {
  struct Case {
    const char* what;
    std::string version;
    std::string digest;
    bool downloads;
  };
  // A version counts as new when it differs, not when it is higher: 0.9.0 is downloaded as well,
  // and only 1.0.0, the launcher's own, is not.
  const Case cases[] = {
      {"no digest", "2.0.0", "", true},
      {"wrong digest", "0.9.0", std::string(64, 'a'), true},
      {"upper-case digest", "2.0.0", [this] {
         // The digest is right except for its letter case. The comparison is exact, so the file is
         // fetched but not installed.
         std::string d = test::sha256_hex_of(new_bytes);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }(), true},
      {"same version", "1.0.0", test::sha256_hex_of(new_bytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.version, c.digest);
    const size_t before = server.requests_to("/files/launcher.exe").size();
    EXPECT_EQ(test::run_and_wait(exe, {server.base()}, root.path()), 3) << "the cycle went on";
    EXPECT_EQ(server.requests_to("/files/launcher.exe").size() - before, c.downloads ? 1u : 0u);
    EXPECT_EQ(test::read_file(exe), old_bytes);
    // No backup means the running launcher was never moved aside: the digest is judged before the
    // swap begins.
    EXPECT_FALSE(test::exists(with_suffix(".old.exe")));
    std::error_code ec;
    // A refused download may stay behind under this name, so it is removed to give the next case
    // the same folder. The error_code form keeps a failed removal from throwing.
    std::filesystem::remove(with_suffix(".new.exe"), ec);
  }
}

}  // namespace
}  // namespace varnholt
