// The trial of a new launcher after a self-update, run with real processes:
// the installed launcher is the cycle runner, the new one the trial probe,
// whose behaviour "probe_mode.txt" chooses. On Windows the shortcuts lead to
// the starter, which a test copies beside the launcher.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/update/self_update_trial.h"
#include "support/helpers.h"
#include "support/launcher_pids.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

constexpr const char* kNotice = "Naujas paleidiklis nepasileido; grąžinta ankstesnė versija.";

class SelfUpdateTrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_bytes = test::read_file(VARNHOLT_CYCLE_RUNNER);
    new_bytes = test::read_file(VARNHOLT_TRIAL_PROBE);
    server.serve("/files/launcher.exe", 200, new_bytes, "application/octet-stream");
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    offer("2.0.0");
    use_folder("launcher");
  }
  // Every launcher a folder saw has ended before the folder goes.
  void TearDown() override {
    for (const auto& f : folders) EXPECT_TRUE(launchers_gone(f)) << f;
  }
  // An installed launcher of the old version (and on Windows the starter
  // beside it) in a folder of its own under the root, from here on the one
  // the test works in. The stand-ins started there note their processes.
  void use_folder(const std::string& name) {
    dir = root / name;
    std::filesystem::create_directories(dir / "launcher_pids");
    folders.push_back(dir);
    exe = dir / "VarnholtLauncher.exe";
    std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, exe);
    if (std::string(VARNHOLT_STARTER).empty()) {
      shortcut = exe;
    } else {
      shortcut = dir / "VarnholtStart.exe";
      std::filesystem::copy_file(VARNHOLT_STARTER, shortcut);
    }
  }
  // Waits until no launcher started in `folder` runs any more: one a cut
  // hand-over or a rollback left running settles its folder while it lives.
  static bool launchers_gone(const std::filesystem::path& folder) {
    return test::wait_until([&] { return test::noted_launchers_running(folder) == 0; }, std::chrono::seconds(60));
  }
  void offer(const std::string& version) {
    const std::string text =
        nlohmann::json{{"launcher_version", version},
                       {"launcher_exe_url", server.url("/files/launcher.exe")},
                       {"files", {{{"path", "VarnholtLauncher.exe"}, {"sha256", test::sha256_hex_of(new_bytes)}}}}}
            .dump();
    std::lock_guard<std::mutex> lock(m);
    manifest = text;
  }
  void probe_mode(const std::string& mode) { test::write_file(dir / "probe_mode.txt", mode); }
  std::filesystem::path with_suffix(const char* suffix) const {
    auto p = exe;
    p += suffix;
    return p;
  }
  size_t launcher_downloads() { return server.requests_to("/files/launcher.exe").size(); }
  size_t probe_starts() {
    const std::string log = test::exists(dir / "probe_starts.txt") ? test::read_file(dir / "probe_starts.txt") : "";
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The launcher under its name, the old one or the new one, and a start of
  // it that ends as a launcher ends: the cycle runner with 3 (or 0 after a
  // self-update), the probe with 0.
  void expect_working_launcher() {
    ASSERT_TRUE(test::exists(exe));
    const std::string bytes = test::read_file(exe);
    ASSERT_TRUE(bytes == old_bytes || bytes == new_bytes) << "a launcher of neither version";
    const int code = test::run_and_wait(exe, {server.base(), "--write-status"}, root.path());
    EXPECT_TRUE(code == 0 || code == 3) << code;
  }
  // A start by the player, through what the shortcut leads to; on Windows
  // the starter only starts the launcher, so the launcher's end is waited
  // for by its traces.
  int player_start(const std::vector<std::string>& args) {
    return test::run_and_wait(shortcut, args, root.path());
  }

  test::TempDir root;
  std::vector<std::filesystem::path> folders;  // every one used, in turn
  std::filesystem::path dir, exe, shortcut;
  std::string old_bytes, new_bytes;
  std::mutex m;
  std::string manifest;
  test::TestServer server;  // last: stopped before the members its handlers use
};

// A new launcher that never gets healthy is tried twice, the previous one is
// put back and the player told, the version is not taken again, the next
// one is.
TEST_F(SelfUpdateTrialTest, FailingLauncherIsRolledBackMarkedBadAndTheNextVersionTaken) {
  struct Case {
    const char* mode;
    size_t starts;  // of the probe past its first line
  };
  const Case cases[] = {{"exit", 0}, {"crash", 2}, {"hang", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(dir / "probe_starts.txt");
    std::filesystem::remove(trial_record_path(exe));
    offer("2.0.0");
    probe_mode(c.mode);
    const size_t before = launcher_downloads();
    EXPECT_EQ(test::run_and_wait(exe, {server.base(), "--write-status", "--trial-window-ms", "1500"}, root.path()), 3)
        << "the previous launcher went on with its cycle";
    EXPECT_EQ(launcher_downloads() - before, 1u);
    EXPECT_EQ(probe_starts(), c.starts);
    EXPECT_EQ(test::read_file(exe), old_bytes);
    EXPECT_FALSE(test::exists(with_suffix(".old.exe")));
    const TrialRecord r = read_trial_record(exe);
    EXPECT_EQ(r.state, TrialRecord::State::none);
    EXPECT_EQ(r.bad_version, "2.0.0");
    EXPECT_NE(test::read_file(dir / "cycle_status.txt").find(kNotice), std::string::npos);

    // Not taken again for the same version, and told only once.
    EXPECT_EQ(test::run_and_wait(exe, {server.base(), "--write-status"}, root.path()), 3);
    EXPECT_EQ(launcher_downloads() - before, 1u);
    EXPECT_EQ(test::read_file(exe), old_bytes);
    EXPECT_EQ(test::read_file(dir / "cycle_status.txt").find(kNotice), std::string::npos);
  }
  // Another version is taken, and a healthy one commits.
  offer("2.0.1");
  probe_mode("healthy");
  EXPECT_EQ(test::run_and_wait(exe, {server.base(), "--write-status"}, root.path()), 0) << "the old launcher ends after the commit";
  EXPECT_EQ(test::read_file(exe), new_bytes);
  ASSERT_TRUE(test::wait_until([&] { return test::exists(dir / "received_args.txt"); }));
  EXPECT_EQ(test::read_file(dir / "received_args.txt"), "2\n--cleanup-old\n");
  EXPECT_EQ(read_trial_record(exe).state, TrialRecord::State::none);
  EXPECT_TRUE(test::wait_until([&] { return !test::exists(with_suffix(".old.exe")); }));
}

// Starts by the player while the new launcher is on trial and nothing waits
// for it: a try ended by a kill is counted at the next start, never taken
// for a pass; a later healthy start commits; two killed tries put the
// previous launcher back, which starts in their place and tells the player.
TEST_F(SelfUpdateTrialTest, KilledTrialIsTriedAgainNotPassed) {
  struct Case {
    const char* what;
    std::vector<std::string> modes;  // of the player's starts in turn
    bool rolled_back;
  };
  const Case cases[] = {{"killed, then healthy", {"kill", "healthy"}, false},
                        {"killed twice", {"kill", "kill", "healthy"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"probe_starts.txt", "received_args.txt", "cycle_status.txt"}) std::filesystem::remove(dir / f);
    // As a hand-over leaves it once the new launcher is in place.
    test::write_file(exe, new_bytes);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    test::write_file(with_suffix(".old.exe"), old_bytes);
    std::filesystem::permissions(with_suffix(".old.exe"), std::filesystem::perms::owner_all);
    TrialRecord r;
    r.state = TrialRecord::State::trial;
    r.version = "2.0.0";
    r.sha256 = test::sha256_hex_of(new_bytes);
    ASSERT_TRUE(write_trial_record(exe, r));

    probe_mode(c.modes[0]);
    player_start({server.base(), "--write-status"});
    ASSERT_TRUE(test::wait_until([&] { return probe_starts() == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return read_trial_record(exe).attempt_open; }));
    EXPECT_EQ(read_trial_record(exe).state, TrialRecord::State::trial) << "a killed try is no pass";
    EXPECT_TRUE(test::exists(with_suffix(".old.exe")));
    for (size_t i = 1; i < c.modes.size(); ++i) {
      probe_mode(c.modes[i]);
      player_start({server.base(), "--write-status"});
      if (c.rolled_back && i + 1 == c.modes.size()) break;
      ASSERT_TRUE(test::wait_until([&] { return probe_starts() == i + 1; }));
    }
    if (c.rolled_back) {
      // The previous launcher, started in place of the failed one, runs its cycle.
      ASSERT_TRUE(test::wait_until([&] { return test::exists(dir / "cycle_status.txt"); }));
      EXPECT_EQ(test::read_file(exe), old_bytes);
      EXPECT_EQ(read_trial_record(exe).bad_version, "2.0.0");
      EXPECT_NE(test::read_file(dir / "cycle_status.txt").find(kNotice), std::string::npos);
      EXPECT_EQ(probe_starts(), 2u);
    } else {
      ASSERT_TRUE(test::wait_until([&] { return read_trial_record(exe).state == TrialRecord::State::none; }));
      EXPECT_EQ(read_trial_record(exe).bad_version, "");
      EXPECT_EQ(test::read_file(exe), new_bytes);
      EXPECT_TRUE(test::wait_until([&] { return !test::exists(with_suffix(".old.exe")); }));
    }
    ASSERT_TRUE(launchers_gone(dir)) << "a launcher of this case still runs";
    std::filesystem::remove(trial_record_path(exe));
    std::filesystem::remove(with_suffix(".old.exe"));
  }
}

// The launcher that hands over is ended at each step of the hand-over and of
// a rollback: the shortcut's target is always there, and the next start ends
// with a working launcher of the old or the new version.
TEST_F(SelfUpdateTrialTest, KillAtEachStepLeavesAWorkingLauncher) {
  struct Case {
    const char* step;
    const char* mode;  // of the new launcher
  };
  const Case cases[] = {{"recorded", "healthy"},   {"kept", "healthy"},    {"replaced", "healthy"},
                        {"started", "healthy"},    {"rolling_back", "crash"}, {"restored", "crash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each case in a folder of its own: a launcher the cut hand-over left
    // running may only ever settle its own case's folder.
    use_folder(c.step);
    probe_mode(c.mode);
    EXPECT_EQ(test::run_and_wait(exe, {server.base(), "--write-status", "--stop-at", c.step}, root.path()), 9);
    EXPECT_TRUE(test::exists(shortcut)) << "the shortcut leads somewhere";
    probe_mode("healthy");
    player_start({server.base(), "--write-status"});
    // On Windows the starter only puts a launcher back and starts it.
    ASSERT_TRUE(test::wait_until([&] { return test::exists(exe); }));
    ASSERT_TRUE(test::wait_until([&] {
      return test::exists(dir / "cycle_status.txt") || test::exists(dir / "received_args.txt");
    }));
    ASSERT_TRUE(test::wait_until([&] { return read_trial_record(exe).state != TrialRecord::State::rolling_back; }));
    expect_working_launcher();
    EXPECT_FALSE(test::exists(with_suffix(".new.exe")) && !test::exists(exe));
    // Nothing this case started runs on into the next one.
    ASSERT_TRUE(launchers_gone(dir)) << "a launcher of this case still runs";
  }
}

}  // namespace
}  // namespace varnholt
