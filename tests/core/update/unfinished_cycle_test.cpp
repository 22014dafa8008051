// A cycle that did not finish its downloads (a failure, a kill, a power cut)
// leaves its mark; the next cycle checks by digest what it was replacing,
// also in a quick (size-only) verification, so that a file of the right size
// whose bytes a power cut took away is fetched again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

TEST(UnfinishedCycle, SameSizedZerosLeftByAnUnfinishedCycleAreFetchedAgain) {
  const std::string a = "the bytes of a client file";
  const std::string b = "another client file";
  for (const bool with_bundle : {true, false}) {
    SCOPED_TRACE(with_bundle ? "--bundle (size-only check)" : "no --bundle");
    test::TempDir root;
    std::atomic<bool> b_served{false};
    test::TestServer server;
    std::mutex m;
    std::string manifest;
    server.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    server.serve("/files/a", 200, a, "application/octet-stream");
    server.get("/files/b", [&](const httplib::Request&, httplib::Response& res) {
      if (!b_served.load()) {
        res.status = 500;
        return;
      }
      res.set_content(b, "application/octet-stream");
    });
    const std::string text =
        nlohmann::json{{"files",
                        {{{"path", "data/a.bin"}, {"url", server.url("/files/a")}, {"size", a.size()},
                          {"sha256", test::sha256_hex_of(a)}},
                         {{"path", "data/b.bin"}, {"url", server.url("/files/b")}, {"size", b.size()},
                          {"sha256", test::sha256_hex_of(b)}}}}}
            .dump();
    {
      std::lock_guard<std::mutex> lock(m);
      manifest = text;
    }
    const BackendFolders folders = test::folders_in(root.path(), with_bundle ? root / "bundle" : std::filesystem::path());
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file((with_bundle ? folders.bundle_dir : folders.base_dir / "game_bundle") / "index.html", "<html>");
    const auto a_path = folders.base_dir / "data" / "a.bin";
    {
      LauncherBackend backend(server.base(), folders, false);
      backend.run_update_cycle(false);
      ASSERT_EQ(backend.get_snapshot().update_state, UpdateState::failed) << "b could not be fetched";
    }
    ASSERT_EQ(test::read_file(a_path), a);
    // What a power cut can leave of a file renamed into place.
    test::write_file(a_path, std::string(a.size(), '\0'));
    b_served = true;
    const size_t fetched = server.requests_to("/files/a").size();
    {
      LauncherBackend backend(server.base(), folders, false);
      backend.run_update_cycle(false);
      EXPECT_EQ(backend.get_snapshot().update_state, UpdateState::ready);
    }
    EXPECT_EQ(server.requests_to("/files/a").size(), fetched + 1);
    EXPECT_EQ(test::read_file(a_path), a);
    EXPECT_EQ(test::read_file(folders.base_dir / "data" / "b.bin"), b);

    // Finished: the next quick check goes by size again, as before.
    test::write_file(a_path, std::string(a.size(), '\0'));
    {
      LauncherBackend backend(server.base(), folders, false);
      backend.run_update_cycle(false);
    }
    EXPECT_EQ(server.requests_to("/files/a").size(), fetched + (with_bundle ? 1 : 2));
  }
}

}  // namespace
}  // namespace varnholt
