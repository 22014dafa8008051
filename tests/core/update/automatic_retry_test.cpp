#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/retry_schedule.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using std::chrono::milliseconds;

// A launcher whose sync thread runs on its own, with short pauses, against a
// server at a fixed loopback address that the test takes away and brings
// back. Every pause the thread plans is recorded with a copy of what the
// player sees at that moment.
class AutomaticRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test::folders_in(root.path());
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    auto probe = std::make_unique<test::TestServer>();
    port = probe->port();
  }
  void TearDown() override { backend.reset(); }  // the sync thread ends before the servers go

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A server at `port` with a manifest of one file `content` at data/pack.bin.
  std::unique_ptr<test::TestServer> bring_server_back(const std::string& content, int drops = 0,
                                                      uint64_t drop_after = 0) {
    auto s = std::make_unique<test::TestServer>(port);
    const nlohmann::json manifest = {
        {"asset_version", "700"},
        {"files",
         {{{"path", "data/pack.bin"},
           {"url", base() + "/files/pack.bin"},
           {"size", content.size()},
           {"sha256", test::sha256_hex_of(content)}}}}};
    s->serve("/api/launcher/manifest.json", 200, manifest.dump());
    test::ServedFile file;
    file.content = content;
    file.drops = drops;
    file.drop_after = drop_after;
    s->serve_file("/files/pack.bin", file);
    s->port();  // listening from here on
    return s;
  }

  void start(RetrySchedule schedule) {
    backend = std::make_unique<LauncherBackend>(base(), folders, false);
    backend->automatic_retry = std::move(schedule);
    backend->download_retry_pauses = {};  // a broken transfer fails its cycle at once
    backend->manifest_timeout_ms = timeout_ms;
    backend->transfer_timeout_ms = timeout_ms;
    backend->game_running = [this] {
      ++game_asked;
      return game_on.load();
    };
    backend->automatic_retry_observer = [this](size_t, milliseconds pause) {
      if (at_pause) at_pause();
      LauncherSnapshot now = backend->get_snapshot();
      std::lock_guard<std::mutex> lock(m);
      pauses.push_back(pause);
      seen.push_back(now);
    };
    backend->start_background();
  }
  size_t planned() {
    std::lock_guard<std::mutex> lock(m);
    return pauses.size();
  }
  bool reaches_ready() {
    return test::wait_until([&] { return backend->get_snapshot().status_text == "Paruošta žaisti · Engine v700"; });
  }

  test::TempDir root;
  BackendFolders folders;
  int port = 0;
  std::unique_ptr<LauncherBackend> backend;
  std::mutex m;
  std::vector<milliseconds> pauses;
  std::vector<LauncherSnapshot> seen;
  std::atomic<bool> game_on{false};
  std::atomic<int> game_asked{0};
  // Called on the sync thread as each pause begins, before it is recorded.
  std::function<void()> at_pause;
  // How long a silent server is waited for; the launcher's own is longer.
  int timeout_ms = 2000;
  // A server that keeps silent while `silent` holds (reset before the backend).
  std::unique_ptr<test::TestServer> silent_server;
  std::atomic<bool> silent{false};
};

TEST(RetrySchedule, GrowsThenRepeatsTheLastPauseWithJitter) {
  const RetrySchedule d = default_retry_schedule();
  EXPECT_EQ(d.pause(0, 0), milliseconds(5000));
  EXPECT_EQ(d.pause(1, 0), milliseconds(15000));
  EXPECT_EQ(d.pause(2, 0), milliseconds(60000));
  EXPECT_EQ(d.pause(3, 0), milliseconds(300000));
  EXPECT_EQ(d.pause(40, 0), milliseconds(300000));
  EXPECT_EQ(d.pause(40, UINT32_MAX), milliseconds(330000));  // at most a tenth longer
  EXPECT_EQ(RetrySchedule{}.pause(0, 7), milliseconds(0));

  LauncherSnapshot s;
  EXPECT_EQ(fault_line(s), "");
  s.fault_text = "Ryšys nutrūko.";
  EXPECT_EQ(fault_line(s), "Ryšys nutrūko.");
  s.retry_seconds = 15;
  EXPECT_EQ(fault_line(s), "Ryšys nutrūko. Bandoma dar kartą po 15 s…");
  s.retry_seconds = 290;
  EXPECT_EQ(fault_line(s), "Ryšys nutrūko. Bandoma dar kartą po 5 min…");
}

// Nothing listens at first: the launcher plays offline, plans growing pauses
// with a countdown, and once the server is back it finishes by itself.
TEST_F(AutomaticRetryTest, RefusedConnectionThenTheServerReturns) {
  start({{milliseconds(20), milliseconds(40), milliseconds(80)}, 0.0});
  ASSERT_TRUE(test::wait_until([&] { return planned() >= 4; }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(pauses[0], milliseconds(20));
    EXPECT_EQ(pauses[1], milliseconds(40));
    EXPECT_EQ(pauses[2], milliseconds(80));
    EXPECT_EQ(pauses[3], milliseconds(80));
    const LauncherSnapshot& first = seen[0];
    EXPECT_EQ(first.status_text, "Paruošta žaisti (Offline talpykla)");
    EXPECT_EQ(first.update_state, UpdateState::ready);
    EXPECT_EQ(first.fault_text, "Ryšys nutrūko.");
    EXPECT_EQ(fault_line(first), "Ryšys nutrūko. Bandoma dar kartą po 1 s…");
  }
  const std::string content(300000, 'p');
  auto server = bring_server_back(content);
  ASSERT_TRUE(reaches_ready());
  EXPECT_EQ(test::read_file(folders.base_dir / "data" / "pack.bin"), content);
  EXPECT_EQ(server->requests_to("/files/").size(), 1u);
  EXPECT_EQ(server->body_bytes_sent("/files/pack.bin"), content.size());
  const LauncherSnapshot done = backend->get_snapshot();
  EXPECT_EQ(done.fault_text, "");
  EXPECT_EQ(done.retry_seconds, 0);
  // A good outcome plans nothing more: the next fault starts from the first pause.
  const size_t before = planned();
  backend->request_refresh(false);
  EXPECT_TRUE(test::wait_until([&] { return server->requests_to("/api/launcher/manifest.json").size() >= 2; }));
  EXPECT_EQ(planned(), before);
}

// A reset in mid-transfer fails the cycle; the next check by itself goes on
// from the kept bytes, so nothing comes over twice.
TEST_F(AutomaticRetryTest, ResetInMidTransferResumesByItself) {
  const std::string content(3 * 1048576, 'r');
  auto server = bring_server_back(content, 1, 1048576 + 4096);
  start({{milliseconds(30)}, 0.0});
  ASSERT_TRUE(reaches_ready());
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(seen[0].status_text, "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.");
  EXPECT_EQ(seen[0].fault_text, "Ryšys nutrūko.");
  EXPECT_EQ(test::read_file(folders.base_dir / "data" / "pack.bin"), content);
  const auto requests = server->requests_to("/files/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(1048576 + 4096) + "-");
  EXPECT_EQ(server->body_bytes_sent("/files/pack.bin"), content.size());
}

// The server goes silent once, while the manifest is asked for or in
// mid-transfer: the time-out ends the cycle, and the check that comes by
// itself finishes the update, fetching nothing twice. The server answers
// again from the moment the pause begins.
TEST_F(AutomaticRetryTest, SilentServerThenItAnswersAgain) {
  struct Case {
    const char* what;
    bool manifest_silent;
    uint64_t hold_after;  // body bytes of the file sent before the silence
    const char* first_status;
  };
  constexpr uint64_t kHeld = 1048576 + 4096;
  const Case cases[] = {
#ifndef _WIN32
      // Wine does not honour the receive time-out while the headers are
      // awaited (see the HTTP suite), so this case runs on the native build.
      {"silent at the manifest", true, UINT64_MAX, "Paruošta žaisti (Offline talpykla)"},
#endif
      {"silent in mid-transfer", false, kHeld,
       "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti."},
  };
  const std::string content(3 * 1048576, 's');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folders = test::folders_in(root.path() / c.what);
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    pauses.clear();
    seen.clear();
    silent = c.manifest_silent;
    silent_server = std::make_unique<test::TestServer>(port);
    const std::string manifest = nlohmann::json{{"asset_version", "700"},
                                                {"files",
                                                 {{{"path", "data/pack.bin"},
                                                   {"url", base() + "/files/pack.bin"},
                                                   {"size", content.size()},
                                                   {"sha256", test::sha256_hex_of(content)}}}}}
                                     .dump();
    silent_server->get("/api/launcher/manifest.json", [this, manifest](const httplib::Request&, httplib::Response& res) {
      if (silent.load()) silent_server->wait_for_release();
      res.set_content(manifest, "application/json");
    });
    test::ServedFile file;
    file.content = content;
    file.hold_after = c.hold_after;
    silent_server->serve_file("/files/pack.bin", file);
    silent_server->port();
    at_pause = [this] {
      silent = false;
      silent_server->change_file("/files/pack.bin", [](test::ServedFile& f) { f.hold_after = UINT64_MAX; });
      silent_server->release();
    };
    start({{milliseconds(30)}, 0.0});
    ASSERT_TRUE(reaches_ready());
    {
      std::lock_guard<std::mutex> lock(m);
      ASSERT_EQ(pauses.size(), 1u);
      EXPECT_EQ(seen[0].status_text, c.first_status);
      EXPECT_EQ(seen[0].fault_text, "Ryšys nutrūko.");
    }
    EXPECT_EQ(test::read_file(folders.base_dir / "data" / "pack.bin"), content);
    EXPECT_EQ(silent_server->requests_to("/api/launcher/manifest.json").size(), 2u);
    const auto requests = silent_server->requests_to("/files/");
    if (c.manifest_silent) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].header_count("Range"), 0u);
    } else {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kHeld) + "-");
    }
    EXPECT_EQ(silent_server->body_bytes_sent("/files/pack.bin"), content.size());
    backend.reset();  // the sync thread ends before the server goes
    silent_server.reset();
  }
}

// While the game runs the planned check waits; it comes once the game ends,
// and a cancel by the player ends the checks.
TEST_F(AutomaticRetryTest, WaitsWhileTheGameRunsAndStopsOnCancel) {
  game_on = true;
  start({{milliseconds(10)}, 0.0});
  ASSERT_TRUE(test::wait_until([&] { return planned() == 1 && game_asked.load() >= 5; }));
  EXPECT_EQ(planned(), 1u);  // the pause is long over, but no check came
  EXPECT_EQ(backend->get_snapshot().retry_seconds, 0);
  game_on = false;
  ASSERT_TRUE(test::wait_until([&] { return planned() >= 3; }));
  backend->cancel_update();
  ASSERT_TRUE(test::wait_until([&] {
    const int asked = game_asked.load();
    return backend->get_snapshot().retry_seconds == 0 && asked == game_asked.load();
  }));
  // The player asks again: the checks go on, and the server that is back ends them.
  auto server = bring_server_back("fine");
  backend->request_refresh(false);
  EXPECT_TRUE(reaches_ready());
}

}  // namespace
}  // namespace varnholt
