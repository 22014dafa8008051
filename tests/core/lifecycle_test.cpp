#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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
      res.set_content(R"({"files": []})", "application/json");
    });
  }
  size_t manifest_requests() const { return server.requests_to("/api/launcher/manifest.json").size(); }

  test::TempDir root;
  std::atomic<bool> stall_manifest{false};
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

}  // namespace
}  // namespace varnholt
