#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      if (stall_manifest) server.wait_for_release();
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    server.serve("/files/data.pak", 200, "good", "application/octet-stream");
    server.get("/api/multiplayer/world", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      world_times.push_back(std::chrono::steady_clock::now());
      res.set_content("{}", "application/json");
    });
  }
  size_t manifest_requests() const { return server.requests_to("/api/launcher/manifest.json").size(); }

  size_t world_requests() {
    std::lock_guard<std::mutex> lock(m);
    return world_times.size();
  }

  test::TempDir root;
  std::atomic<bool> stall_manifest{false};
  std::mutex m;
  std::string manifest = R"({"files": []})";
  std::vector<std::chrono::steady_clock::time_point> world_times;
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(LifecycleTest, OneCycleRunsAtStartWithoutARequest) {
  auto b = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
  b->start_background();
  ASSERT_TRUE(test::wait_until([&] { return b->get_snapshot().update_state != UpdateState::checking; }));
  EXPECT_EQ(b->get_snapshot().update_state, UpdateState::failed);  // no client installed
  EXPECT_EQ(manifest_requests(), 1u);
  // The world thread polls too.
  EXPECT_TRUE(test::wait_until([&] { return !server.requests_to("/api/multiplayer/world").empty(); }));
  EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(LifecycleTest, RequestsDuringACycleStartOneMoreCycle) {
  stall_manifest = true;
  auto b = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
  b->start_background();
  ASSERT_TRUE(test::wait_until([&] { return manifest_requests() == 1; }));
  b->cancel_update();
  b->request_refresh(true);
  b->request_refresh(false);  // collapses into the same pending cycle
  EXPECT_FALSE(b->cancel_requested.load());
  EXPECT_FALSE(b->full_verify_requested.load());  // the later request wins
  stall_manifest = false;
  server.release();
  ASSERT_TRUE(test::wait_until([&] { return manifest_requests() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return !b->refresh_requested.load(); }));
  ASSERT_TRUE(test::wait_until([&] { return b->get_snapshot().update_state == UpdateState::failed; }));
  EXPECT_EQ(manifest_requests(), 2u);
}

TEST_F(LifecycleTest, DestructionWithoutStartAndWhenIdle) {
  {
    LauncherBackend b(server.base(), test::folders_in(root.path()), false);
  }  // joins nothing
  auto b = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
  b->start_background();
  ASSERT_TRUE(test::wait_until([&] { return b->get_snapshot().update_state != UpdateState::checking; }));
  ASSERT_TRUE(test::wait_until([&] { return !server.requests_to("/api/multiplayer/world").empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  b.reset();
  // Idle threads notice the stop at their next short sleep, well before the
  // world thread's six-second pause would end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A refresh that asks for full verification reaches the next cycle as such:
// with a bundle folder the first cycle compares sizes only and keeps a file
// of the right size, the second compares digests and replaces it.
TEST_F(LifecycleTest, FullVerificationRequestRunsAFullCycle) {
  BackendFolders f = test::folders_in(root.path(), root.path() / "bundle");
  test::write_file(f.base_dir / "VarnholtClient.exe", "x");
  test::write_file(f.bundle_dir / "index.html", "x");
  test::write_file(f.base_dir / "data.pak", "XXXX");  // right size, wrong content
  {
    std::lock_guard<std::mutex> lock(m);
    manifest = nlohmann::json{{"files", {{{"path", "data.pak"}, {"url", server.url("/files/data.pak")},
                                          {"size", 4}, {"sha256", test::sha256_hex_of("good")}}}}}
                   .dump();
  }
  auto b = std::make_unique<LauncherBackend>(server.base(), f, false);
  b->start_background();
  ASSERT_TRUE(test::wait_until([&] { return b->get_snapshot().update_state == UpdateState::ready; }));
  EXPECT_EQ(b->get_snapshot().status_text, "Paruošta žaisti · Engine v687 (visi failai naujausi)");
  EXPECT_TRUE(server.requests_to("/files/").empty());
  b->request_refresh(true);
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(f.base_dir / "data.pak") == "good"; }));
  ASSERT_TRUE(test::wait_until([&] { return b->get_snapshot().status_text == "Paruošta žaisti · Engine v687"; }));
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(server.requests_to("/files/").size(), 1u);
}

// The world feed is asked at once and then after a six-second pause.
TEST_F(LifecycleTest, WorldFeedEverySixSeconds) {
  auto b = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
  b->start_background();
  ASSERT_TRUE(test::wait_until([&] { return world_requests() >= 2; }));
  std::lock_guard<std::mutex> lock(m);
  // Sleeps never end early, so the pause is a lower bound whatever the load.
  EXPECT_GE(world_times[1] - world_times[0], std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace varnholt
