#include <gtest/gtest.h>

#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/update/chunking.h"
#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using Json = nlohmann::json;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::vector<Chunk> chunks_of(const std::string& s) {
  return chunk_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size(), ChunkParams{});
}

enum class Index { good, garbage, other_size, wrong_digest, none };

struct Case {
  const char* what;
  std::string old_bytes;  // the local copy before the cycle
  std::string new_bytes;  // what the manifest describes
  Index index;
  bool server_ignores_ranges;
  bool chunked;  // whether only ranges (and no whole file) are expected
};

// A changed large file, its chunk index and a server that answers ranges
// (or, when asked to, ignores them as some servers do).
class ChunkedUpdateTest : public ::testing::Test {
 protected:
  void serve(const Case& c) {
    index_text_ = c.index == Index::garbage ? std::string("{\"chunking\": [") : [&] {
      ChunkIndex index{ChunkParams{}, c.new_bytes.size(), chunks_of(c.new_bytes)};
      if (c.index == Index::other_size) {
        index.size += 1;
        index.chunks.back().length += 1;
      }
      // A stale index: it describes the old copy, which has the same size.
      if (c.index == Index::wrong_digest) index.chunks = chunks_of(c.old_bytes);
      return chunk_index_json(index);
    }();
    file_ = c.new_bytes;
    ignore_ranges_ = c.server_ignores_ranges;
    Json entry = {{"path", "data/world.pak"},
                  {"url", server.url("/files/world.pak")},
                  {"size", c.new_bytes.size()},
                  {"sha256", test::sha256_hex_of(c.new_bytes)}};
    if (c.index != Index::none) entry["chunks_url"] = server.url("/chunks/index.json");
    manifest_ = Json{{"asset_version", "701"}, {"files", Json::array({entry})}}.dump();
  }
  void SetUp() override {
    server.keep_alive(100);
    server.get("/api/launcher/manifest.json",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(manifest_, "application/json"); });
    server.get("/chunks/index.json",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(index_text_, "application/json"); });
    server.get("/files/world.pak", [this](const httplib::Request& req, httplib::Response& res) {
      if (!ignore_ranges_) {
        res.set_content(file_, "application/octet-stream");
        return;
      }
      // The whole file with 200, whatever range was asked for: the test
      // server's own range handling is switched off by forgetting the ranges.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 200;
      res.set_content(file_, "application/octet-stream");
    });
  }
  test::TestServer server;
  std::string manifest_, index_text_, file_;
  bool ignore_ranges_ = false;
};

TEST_F(ChunkedUpdateTest, OnlyTheChangedChunksAreFetchedAndTheResultIsAlwaysTheNewFile) {
  const std::string base = random_bytes(6 << 20, 21);
  std::string edited = base;
  for (size_t at : {size_t{700000}, size_t{3} << 20, size_t{5} << 20}) edited[at] ^= 0x33;
  const std::string inserted = base.substr(0, 4096) + random_bytes(100, 22) + base.substr(4096);
  const Case cases[] = {
      {"scattered edits", base, edited, Index::good, false, true},
      {"insertion near the start", base, inserted, Index::good, false, true},
      {"truncated old copy", base.substr(0, 3 << 20), base, Index::good, false, true},
      {"old copy is another file", random_bytes(5 << 20, 23), base, Index::good, false, false},
      {"corrupt index", base, edited, Index::garbage, false, false},
      {"index for another size", base, edited, Index::other_size, false, false},
      {"stale index describing the old copy", base, edited, Index::wrong_digest, false, false},
      {"server ignores ranges", base, edited, Index::good, true, false},
      {"no chunk index in the manifest", base, edited, Index::none, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c);
    test::TempDir root;
    const BackendFolders folders = test::folders_in(root.path());
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    test::write_file(folders.base_dir / "data" / "world.pak", c.old_bytes);
    const size_t before = server.requests_to("/files/").size();
    LauncherBackend backend(server.base(), folders, false);
    uint64_t largest_total = 0;  // of every publication while files download
    backend.download_observer = [&](const LauncherSnapshot& now) {
      largest_total = std::max(largest_total, now.bytes_total);
    };
    backend.run_update_cycle(false);
    const LauncherSnapshot s = backend.get_snapshot();

    EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v701");
    EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == c.new_bytes) << "the exact new file";
    EXPECT_EQ(test::list_files(folders.base_dir / "data"), std::vector<std::string>{"world.pak"}) << "no part left";

    const auto all = server.requests_to("/files/");
    std::vector<std::string> ranges;
    std::set<int> range_connections;
    int whole = 0;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].header_count("Range")) {
        ranges.push_back(all[i].header("Range"));
        range_connections.insert(all[i].remote_port);
      } else {
        ++whole;
      }
    }
    if (c.chunked) {
      // Exactly the ranges the old copy lacks, merged where they touch.
      const ChunkPlan plan = plan_chunked_update(chunks_of(c.old_bytes), ChunkIndex{ChunkParams{}, c.new_bytes.size(), chunks_of(c.new_bytes)});
      std::vector<std::string> expected;
      for (const ChunkPiece& p : plan.pieces)
        if (!p.from_old) expected.push_back("bytes=" + std::to_string(p.offset) + "-" + std::to_string(p.offset + p.length - 1));
      EXPECT_EQ(ranges, expected);
      EXPECT_EQ(range_connections.size(), 1u) << "the ranges share the worker's connection";
      EXPECT_EQ(whole, 0);
      EXPECT_EQ(s.bytes_done, plan.fetch_bytes) << "progress counts what was transferred";
      EXPECT_EQ(s.bytes_total, plan.fetch_bytes);
      EXPECT_LE(largest_total, plan.fetch_bytes) << "the total never showed more than was to come";
      EXPECT_LT(plan.fetch_bytes, c.new_bytes.size() * 3 / 4);
    } else {
      EXPECT_EQ(whole, 1) << "fetched whole, once";
      EXPECT_LE(ranges.size(), 1u) << "at most one range tried before falling back";
    }
  }
}

// A chunked patch whose range breaks off at half keeps the chunks it fetched
// and checked; the next cycle asks only for the rest, never for the whole file.
TEST(ChunkedUpdateResume, InterruptedAtHalfGoesOnFromTheKeptChunks) {
  const std::string old_bytes = random_bytes(6 << 20, 31);
  const std::string new_bytes = old_bytes.substr(0, 3 << 20) + random_bytes(3 << 20, 32);
  const ChunkIndex index{ChunkParams{}, new_bytes.size(), chunks_of(new_bytes)};
  const ChunkPlan plan = plan_chunked_update(chunks_of(old_bytes), index);
  uint64_t first_fetched = 0;
  for (const ChunkPiece& p : plan.pieces) {
    if (!p.from_old) {
      first_fetched = p.offset;
      break;
    }
  }
  ASSERT_LT(plan.fetch_bytes, new_bytes.size());
  test::TestServer server;
  server.keep_alive(100);
  test::ServedFile file;
  file.content = new_bytes;
  file.drops = 1;
  file.drop_after = plan.fetch_bytes / 2;
  server.serve_file("/files/world.pak", file);
  server.serve("/chunks/index.json", 200, chunk_index_json(index));
  server.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json entry = {{"path", "data/world.pak"},
                        {"url", server.url("/files/world.pak")},
                        {"chunks_url", server.url("/chunks/index.json")},
                        {"size", new_bytes.size()},
                        {"sha256", test::sha256_hex_of(new_bytes)}};
    res.set_content(Json{{"asset_version", "701"}, {"files", Json::array({entry})}}.dump(), "application/json");
  });
  test::TempDir root;
  const BackendFolders folders = test::folders_in(root.path());
  test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
  test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
  test::write_file(folders.base_dir / "data" / "world.pak", old_bytes);
  LauncherBackend backend(server.base(), folders, false);
  backend.download_retry_pauses = {};  // the first cycle ends at the break

  backend.run_update_cycle(false);
  LauncherSnapshot s = backend.get_snapshot();
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.fault_text, "Ryšys nutrūko.");
  EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == old_bytes) << "the old copy stays";
  EXPECT_TRUE(test::exists(folders.base_dir / "data" / "world.pak.chunks.part"));

  backend.run_update_cycle(false);
  s = backend.get_snapshot();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v701");
  EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == new_bytes) << "the exact new file";
  EXPECT_EQ(test::list_files(folders.base_dir / "data"), std::vector<std::string>{"world.pak"}) << "no part left";
  const auto requests = server.requests_to("/files/");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header_count("Range"), 1u) << "never the whole file";
  const std::string second = requests[1].header("Range");
  const uint64_t resumed_at = std::stoull(second.substr(6));
  // From the end of the last whole chunk received, at most one chunk back.
  EXPECT_GT(resumed_at, first_fetched + plan.fetch_bytes / 2 - ChunkParams{}.max_size);
  EXPECT_LE(resumed_at, first_fetched + plan.fetch_bytes / 2);
  EXPECT_LT(server.body_bytes_sent("/files/world.pak"), plan.fetch_bytes + ChunkParams{}.max_size);
  EXPECT_EQ(s.bytes_total, first_fetched + plan.fetch_bytes - resumed_at) << "the total is what this cycle fetched";
}

// The ranges of a chunked patch are paid for in the shared download limit:
// at 1 KiB/s only a block or so comes over before the player cancels, where
// the loopback server would deliver the whole range at once.
TEST(ChunkedUpdateLimit, RangesFollowTheDownloadLimit) {
  const std::string old_bytes = random_bytes(6 << 20, 41);
  const std::string new_bytes = old_bytes.substr(0, 3 << 20) + random_bytes(8 << 20, 42);
  const ChunkIndex index{ChunkParams{}, new_bytes.size(), chunks_of(new_bytes)};
  test::TestServer server;
  server.keep_alive(100);
  test::ServedFile file;
  file.content = new_bytes;
  server.serve_file("/files/world.pak", file);
  server.serve("/chunks/index.json", 200, chunk_index_json(index));
  server.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json entry = {{"path", "data/world.pak"},
                        {"url", server.url("/files/world.pak")},
                        {"chunks_url", server.url("/chunks/index.json")},
                        {"size", new_bytes.size()},
                        {"sha256", test::sha256_hex_of(new_bytes)}};
    res.set_content(Json{{"asset_version", "701"}, {"files", Json::array({entry})}}.dump(), "application/json");
  });
  test::TempDir root;
  const BackendFolders folders = test::folders_in(root.path());
  test::write_file(folders.base_dir / "data" / "world.pak", old_bytes);
  LauncherBackend backend(server.base(), folders, false);
  LauncherSettings limited = backend.get_settings();
  limited.download_limit_kib = 1;
  backend.update_settings(limited);
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread cycle([&] {
    backend.run_update_cycle(false);
    done = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return done.load() || backend.get_snapshot().bytes_done > 0; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  backend.cancel_update();
  cycle.join();
  const LauncherSnapshot s = backend.get_snapshot();
  EXPECT_EQ(s.status_text, "Atnaujinimas sustabdytas.");
  // What the limit lets through by now, plus one receive block of slack.
  EXPECT_LE(s.bytes_done, static_cast<uint64_t>(1024 * (seconds + 1)) + (1u << 20));
  EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == old_bytes);
}

}  // namespace
}  // namespace varnholt
