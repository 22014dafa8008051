// The self-update runs in a child process: a small program runs one update
// cycle against a server that offers a new launcher (a program that records
// its arguments), as the installed launcher would.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

// Holds what the tests share: a launcher folder with a stand-alone copy of the cycle runner under
// the launcher's name, and a server whose manifest a test sets before it starts that copy. The
// exit code tells the outcome: 0 when the process handed over to a new launcher, 3 when the cycle
// went on without replacing it.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_dir = root / "launcher";
    std::filesystem::create_directories(launcher_dir);
    exe = launcher_dir / "VarnholtLauncher.exe";
    std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, exe);
    old_bytes = test::read_file(exe);
    new_bytes = test::read_file(VARNHOLT_RECORDING_CLIENT);
    server.serve("/files/launcher.exe", 200, new_bytes, "application/octet-stream");
    // The handler reads the member at each request, so a test can change the manifest between runs
    // without registering it again.
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
  }
  // An empty digest leaves the file list empty, so the manifest then has no entry for the launcher
  // at all, rather than one with an empty digest.
  void offer(const std::string& version, const std::string& digest, int64_t size = -1) {
    // An explicit array keeps an empty list as [] in the JSON; a default value would be written as
    // null.
    nlohmann::json files = nlohmann::json::array();
    if (!digest.empty()) files.push_back({{"path", "VarnholtLauncher.exe"}, {"sha256", digest}});
    if (size >= 0) files.back()["size"] = size;
    // The text is built before the lock is taken, so a request waits only for the assignment. This
    // local hides the mutex of the same name, hence "this->m" below.
    const std::string m = nlohmann::json{{"launcher_version", version},
                                         {"launcher_exe_url", server.url("/files/launcher.exe")},
                                         {"files", files}}
                              .dump();
    std::lock_guard<std::mutex> lock(this->m);
    manifest = m;
  }
  // Appends to the whole file name and replaces no extension: ".new.exe" gives
  // "VarnholtLauncher.exe.new.exe".
  std::filesystem::path with_suffix(const char* suffix) const {
    auto p = exe;
    p += suffix;
    return p;
  }

  test::TempDir root;
  std::filesystem::path launcher_dir, exe;
  std::string old_bytes, new_bytes;
  // Guards the manifest, which the test writes while the server's handler may read it.
  std::mutex m;
  std::string manifest;
  test::TestServer server;  // last: stopped before the members its handlers use
};

// The new launcher (a healthy one, which commits its trial) is started with
// "--cleanup-old"; the old process ends with code 0 once it has committed,
// and the kept old launcher is gone then.
TEST_F(SelfUpdateTest, ReplacesItselfAndStartsTheNewLauncher) {
  const std::string healthy = test::read_file(VARNHOLT_TRIAL_PROBE);
  server.serve("/files/healthy.exe", 200, healthy, "application/octet-stream");
  {
    std::lock_guard<std::mutex> lock(m);
    // Written directly because offer() always names "/files/launcher.exe". The extra braces around
    // the entry make "files" an array of one object; without them it would be the object itself.
    manifest = nlohmann::json{{"launcher_version", "2.0.0"},
                              {"launcher_exe_url", server.url("/files/healthy.exe")},
                              {"files", {{{"path", "VarnholtLauncher.exe"}, {"sha256", test::sha256_hex_of(healthy)}}}}}
                   .dump();
  }
  EXPECT_EQ(test::run_and_wait(exe, {server.base()}, root.path()), 0) << "the old process ends with code 0";
  EXPECT_EQ(test::read_file(exe), healthy);
  EXPECT_FALSE(test::exists(with_suffix(".new.exe")));
  const auto received = launcher_dir / "received_args.txt";
  // Only the old process has been waited for. The new launcher runs on by itself, so its record
  // and the removal of the old file are polled for.
  ASSERT_TRUE(test::wait_until([&] { return test::exists(received); }));
  EXPECT_EQ(test::read_file(received), "2\n--cleanup-old\n");
  EXPECT_TRUE(test::wait_until([&] { return !test::exists(with_suffix(".old.exe")); }));
}

// The launcher entry's "size" is no bound of the new launcher's download (a
// fixed generous cap is): a smaller one still installs the launcher.
TEST_F(SelfUpdateTest, TheEntrySizeIsNoBound) {
  const std::string healthy = test::read_file(VARNHOLT_TRIAL_PROBE);  // commits its trial
  server.serve("/files/healthy.exe", 200, healthy, "application/octet-stream");
  {
    std::lock_guard<std::mutex> lock(m);
    // The size of 10 is far below the program's real length. If it limited the download, the bytes
    // could not match the digest and the exit code would not be 0.
    manifest = nlohmann::json{{"launcher_version", "2.0.0"},
                              {"launcher_exe_url", server.url("/files/healthy.exe")},
                              {"files",
                               {{{"path", "VarnholtLauncher.exe"}, {"sha256", test::sha256_hex_of(healthy)}, {"size", 10}}}}}
                   .dump();
  }
  EXPECT_EQ(test::run_and_wait(exe, {server.base()}, root.path()), 0);
  EXPECT_EQ(test::read_file(exe), healthy);
  ASSERT_TRUE(test::wait_until([&] { return test::exists(launcher_dir / "received_args.txt"); }));
}

TEST_F(SelfUpdateTest, KeepsTheRunningLauncherWithoutAGoodDigest) {
  struct Case {
    const char* what;
    std::string version;
    std::string digest;
    bool downloads;
  };
  // The version decides whether anything is fetched, the digest whether it is installed. "0.9.0"
  // is fetched too, so a differing version need not be a higher one. The 64 letters have the form
  // of a digest and fail by value; the upper-case one has the right value and fails by its
  // spelling. The last case has a good digest, so only its version holds it back.
  const Case cases[] = {
      {"no digest", "2.0.0", "", true},
      {"wrong digest", "0.9.0", std::string(64, 'a'), true},
      {"upper-case digest", "2.0.0", [this] {
         std::string d = test::sha256_hex_of(new_bytes);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }(), true},
      {"same version", "1.0.0", test::sha256_hex_of(new_bytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.version, c.digest);
    // The server's record grows over all cases, so each case compares against its own starting
    // count.
    const size_t before = server.requests_to("/files/launcher.exe").size();
    EXPECT_EQ(test::run_and_wait(exe, {server.base()}, root.path()), 3) << "the cycle went on";
    EXPECT_EQ(server.requests_to("/files/launcher.exe").size() - before, c.downloads ? 1u : 0u);
    EXPECT_EQ(test::read_file(exe), old_bytes);
    EXPECT_FALSE(test::exists(with_suffix(".old.exe")));
    EXPECT_FALSE(test::exists(with_suffix(".new.exe"))) << "refused bytes are not kept beside the launcher";
  }
}

// The file list never replaces the running launcher, by whatever spelling,
// in Steam mode or not: neither under its Windows name nor under the Linux
// executable's own name.
TEST_F(SelfUpdateTest, FileListNeverReplacesTheRunningLauncher) {
  struct Case {
    const char* name;
    bool steam;
  };
  const Case cases[] = {{"VarnholtLauncher.exe", false}, {"VarnholtLauncher.exe", true}, {"VarnholtLauncher", false},
                        {"VarnholtLauncher", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.steam ? " --steam" : ""));
    // A fresh folder for each case lets the last check demand that the launcher is the only file
    // in it.
    test::TempDir dir;
    const auto running = dir / c.name;
    std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, running);
    std::string upper = c.name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    nlohmann::json files = nlohmann::json::array();
    // For "VarnholtLauncher" these are "./VarnholtLauncher", "VARNHOLTLAUNCHER",
    // "VarnholtLauncher.new.exe", ".\VarnholtLauncher.OLD.exe" and the plain name: a path prefix,
    // another case, and the names used beside the launcher during a replacement.
    for (const std::string& path : {"./" + std::string(c.name), upper, std::string(c.name) + ".new.exe",
                                    ".\\" + std::string(c.name) + ".OLD.exe", std::string(c.name)}) {
      // URL, size and digest all fit the served file, so the name alone can be the reason an entry
      // is passed over.
      files.push_back({{"path", path}, {"url", server.url("/files/launcher.exe")}, {"size", new_bytes.size()},
                       {"sha256", test::sha256_hex_of(new_bytes)}});
    }
    {
      std::lock_guard<std::mutex> lock(m);
      // No launcher URL and the unchanged version "1.0.0" keep the self-update out of it; only the
      // file list is tested.
      manifest = nlohmann::json{{"launcher_version", "1.0.0"}, {"files", files}}.dump();
    }
    const size_t before = server.requests_to("/files/").size();
    std::vector<std::string> args = {server.base()};
    if (c.steam) args.push_back("--steam");
    EXPECT_EQ(test::run_and_wait(running, args, dir.path()), 3);
    EXPECT_EQ(server.requests_to("/files/").size(), before) << "no launcher name is fetched as a client file";
    EXPECT_EQ(test::read_file(running), old_bytes);
    EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{c.name});
  }
}

// A launcher deep in the folder tree (past the 520 units the executable path
// once had) still works in its own folder.
TEST_F(SelfUpdateTest, LongInstallPathStaysTheLauncherFolder) {
  std::filesystem::path deep = root.path();
  // Each round adds a separator and 90 letters, 91 units. From a root of 20 units, six rounds give
  // 566 and the seventh 657, which ends the loop. Splitting the length over folders keeps each
  // single name short enough for the file system.
  for (int i = 0; deep.native().size() < 640; ++i) deep /= std::string(90, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const auto running = deep / "VarnholtLauncher.exe";
  std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, running);
  const std::string content = "client file";
  server.serve("/files/client.bin", 200, content, "application/octet-stream");
  {
    std::lock_guard<std::mutex> lock(m);
    manifest = nlohmann::json{{"files", {{{"path", "data/client.bin"}, {"url", server.url("/files/client.bin")},
                                          {"size", content.size()}, {"sha256", test::sha256_hex_of(content)}}}}}
                   .dump();
  }
  const int code = test::run_and_wait(running, {server.base()}, root.path());
  // Skips only when the start failed and the path has 260 units or more; a failure with a shorter
  // path still fails the test below.
  if (code == -1 && running.native().size() >= 260) {
    GTEST_SKIP() << "no program past MAX_PATH can be started from here (Wine); long_exe_path checks the lookup";
  }
  ASSERT_EQ(code, 3);
  EXPECT_EQ(test::read_file(deep / "data" / "client.bin"), content);
  const auto all = test::list_files(root.path());
  // Searches the whole tree under the root, so a second copy placed in some shorter, cut-off
  // folder would raise the count to 2.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& f) { return f.find("client.bin") != std::string::npos; }), 1);
}

}  // namespace
}  // namespace varnholt
