#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/placed_files.h"
#include "platform/text.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // manifest path, content

// A launcher folder and a server offering a manifest of files.
class PlacedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    server.get(R"(/files/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (hold) server.wait_for_release();
      std::lock_guard<std::mutex> lock(m);
      res.set_content(contents.at(std::stoul(req.matches[1])), "application/octet-stream");
    });
  }
  void make_backend(const std::filesystem::path& bundle = {}) {
    folders = test::folders_in(root.path(), bundle);
    backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
  }
  void offer(const Files& files) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(m);
    contents.clear();
    for (const auto& [path, content] : files) {
      list.push_back({{"path", path},
                      {"url", server.url("/files/" + std::to_string(contents.size()))},
                      {"size", content.size()},
                      {"sha256", test::sha256_hex_of(content)}});
      contents.push_back(content);
    }
    manifest = R"({"asset_version": "700", "files": )" + list.dump() + "}";
  }
  std::filesystem::path base() const { return folders.base_dir; }
  std::vector<std::string> recorded() const { return read_placed_files(base()); }

  test::TempDir root;
  BackendFolders folders;
  std::unique_ptr<LauncherBackend> backend;
  std::mutex m;
  std::string manifest = "{}";
  std::vector<std::string> contents;
  std::atomic<bool> hold{false};
  test::TestServer server;  // last: stopped before the members its handlers use
};

// What the cycle places is named before its bytes arrive, and later releases
// add their new files to what earlier ones recorded, each name once.
TEST_F(PlacedFilesTest, EveryPlacedFileIsRecordedBeforeItLands) {
  make_backend();
  offer({{"VarnholtClient.exe", "client"}, {"game_bundle/index.html", "<html></html>"},
         {"data\\Žemėlapiai\\ąžuolas.pak", std::string(5000, 'a')}});
  hold = true;
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 3; }));
  const std::vector<std::string> first = {"VarnholtClient.exe", "game_bundle/index.html",
                                          "data/Žemėlapiai/ąžuolas.pak"};
  EXPECT_EQ(recorded(), first) << "recorded while the downloads are still on their way";
  hold = false;
  server.release();
  t.join();
  ASSERT_EQ(backend->get_snapshot().update_state, UpdateState::ready);

  // The next release changes one file and adds one; a file already in place
  // and unchanged is not downloaded and changes nothing.
  offer({{"VarnholtClient.exe", "client 2"}, {"game_bundle/index.html", "<html></html>"},
         {"data\\Žemėlapiai\\ąžuolas.pak", std::string(5000, 'a')}, {"data/new.bin", "n"}});
  backend->run_update_cycle(false);
  ASSERT_EQ(backend->get_snapshot().update_state, UpdateState::ready);
  std::vector<std::string> second = first;
  second.push_back("data/new.bin");
  EXPECT_EQ(recorded(), second);
}

// The uninstaller reads the record as UTF-16LE lines ending in CR LF.
TEST_F(PlacedFilesTest, RecordIsUtf16LinesWithCrLf) {
  test::TempDir dir;
  ASSERT_TRUE(record_placed_files(dir.path(), {dir.path() / "a" / path_from_utf8("ą.b"), dir.path() / "x"}));
  const std::string le16 = std::string("a\0/\0\x05\x01.\0b\0\r\0\n\0x\0\r\0\n\0", 20);
  EXPECT_EQ(test::read_file(dir.path() / kPlacedFilesRecord), le16);
  // Nothing new: the record stays as it was.
  ASSERT_TRUE(record_placed_files(dir.path(), {dir.path() / "x"}));
  EXPECT_EQ(test::read_file(dir.path() / kPlacedFilesRecord), le16);
}

// Only files inside the launcher folder are recorded: a game bundle kept
// elsewhere is not the uninstaller's to remove, and no manifest entry may
// overwrite the record itself.
TEST_F(PlacedFilesTest, OnlyFilesInsideTheFolderAndNeverTheRecord) {
  const std::filesystem::path bundle = root.path() / "bundle";
  make_backend(bundle);
  test::write_file(base() / kPlacedFilesRecord, "");
  offer({{"VarnholtClient.exe", "client"}, {"placed_files.txt", "planted"}, {"PLACED_FILES.TXT", "planted"}});
  test::write_file(bundle / "index.html", "<html></html>");
  backend->run_update_cycle(false);
  EXPECT_EQ(recorded(), std::vector<std::string>{"VarnholtClient.exe"});
  EXPECT_EQ(record_placed_files(base(), {bundle / "index.html", base() / ".." / "x"}), true);
  EXPECT_EQ(recorded(), std::vector<std::string>{"VarnholtClient.exe"});
}

}  // namespace
}  // namespace varnholt
