#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

// What an update cycle enters into the verified-object table: the files it
// hashed and found good, and those it placed, each under the digest it was
// checked against, and nothing else.
class VerifiedTableTest : public ::testing::Test {
 protected:
  test::TempDir root;
  test::TestServer server;
  std::mutex m;
  std::map<std::string, std::string> contents;  // path -> bytes offered
  std::map<std::string, bool> missing;          // served as 404
  std::unique_ptr<LauncherBackend> backend;
  BackendFolders folders;

  void SetUp() override {
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      nlohmann::json files = nlohmann::json::array();
      for (const auto& [path, bytes] : contents) {
        files.push_back({{"path", path},
                         {"url", server.url("/files/" + path)},
                         {"sha256", test::sha256_hex_of(bytes)},
                         {"size", bytes.size()}});
      }
      res.set_content(nlohmann::json{{"asset_version", "2"}, {"files", files}}.dump(), "application/json");
    });
    server.get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      auto it = contents.find(req.matches[1]);
      if (it == contents.end() || missing[it->first]) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    folders = test::folders_in(root.path());
    backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
    backend->download_retry_pauses = {};
  }
  void offer(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m);
    contents[path] = bytes;
  }
  void sharing(bool on) {
    LauncherSettings s = backend->get_settings();
    s.lan_sharing = on;
    backend->update_settings(s);
  }
  // The table as digest -> path relative to the launcher folder.
  std::map<std::string, std::string> table() const {
    std::map<std::string, std::string> out;
    for (const std::string& d : backend->verified_objects.digests()) {
      out[d] = backend->verified_objects.find(d)->path.lexically_relative(folders.base_dir).generic_string();
    }
    return out;
  }
};

TEST_F(VerifiedTableTest, HashedAndPlacedFilesOnlyAndTheyLeaveWhenTheyChange) {
  const std::string kept = "kept bytes", fresh = "new bytes", changed = "changed bytes";
  offer("VarnholtClient.exe", "client");
  offer("game_bundle/index.html", "<html></html>");
  offer("data/kept.pak", kept);
  offer("data/new.pak", fresh);
  offer("data/changed.pak", changed);
  test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
  test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
  test::write_file(folders.base_dir / "data" / "kept.pak", kept);
  test::write_file(folders.base_dir / "data" / "changed.pak", "older bytes!!");
  // Not in the manifest: never offered, whatever it holds.
  test::write_file(folders.base_dir / "data" / "stray.pak", "stray");
  sharing(true);
  backend->run_update_cycle(false);
  ASSERT_EQ(backend->get_snapshot().update_state, UpdateState::ready) << backend->get_snapshot().status_text;
  const std::map<std::string, std::string> expected = {
      {test::sha256_hex_of("client"), "VarnholtClient.exe"},
      {test::sha256_hex_of("<html></html>"), "game_bundle/index.html"},
      {test::sha256_hex_of(kept), "data/kept.pak"},
      {test::sha256_hex_of(fresh), "data/new.pak"},
      {test::sha256_hex_of(changed), "data/changed.pak"},
  };
  EXPECT_EQ(table(), expected);

  // The next release changes two files; one of them cannot be fetched. The
  // old digests leave with the old bytes, and the file left as it was (its
  // bytes no longer the manifest's) is not offered under either digest.
  offer("data/kept.pak", "kept, release 3");
  offer("data/new.pak", "new, release 3");
  {
    std::lock_guard<std::mutex> lock(m);
    missing["data/new.pak"] = true;
  }
  backend->run_update_cycle(false);
  ASSERT_EQ(backend->get_snapshot().update_state, UpdateState::failed);
  std::map<std::string, std::string> after = expected;
  after.erase(test::sha256_hex_of(kept));
  after.erase(test::sha256_hex_of(fresh));
  after[test::sha256_hex_of("kept, release 3")] = "data/kept.pak";
  EXPECT_EQ(table(), after);

  // Off, the table is emptied by the next cycle and stays empty.
  sharing(false);
  backend->run_update_cycle(false);
  EXPECT_TRUE(backend->verified_objects.digests().empty());
}

// With sharing off nothing is entered at all.
TEST_F(VerifiedTableTest, NothingWhileSharingIsOff) {
  offer("VarnholtClient.exe", "client");
  offer("game_bundle/index.html", "<html></html>");
  offer("data/a.pak", "a");
  backend->run_update_cycle(false);
  ASSERT_EQ(backend->get_snapshot().update_state, UpdateState::ready) << backend->get_snapshot().status_text;
  EXPECT_TRUE(backend->verified_objects.digests().empty());
}

}  // namespace
}  // namespace varnholt
