#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/update/chunking.h"
#include "core/launcher_backend.h"
#include "platform/files.h"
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

// What the file facility reports while a cycle runs, with the digest of what
// a file held at the moment it was flushed.
struct SeenEvent {
  FileEvent what;
  std::filesystem::path path;
  std::string held_sha256;
};
std::mutex g_seen_mutex;
std::vector<SeenEvent> g_seen;
void see_file_event(FileEvent what, const std::filesystem::path& path) {
  const std::string held = what == FileEvent::flushed ? test::sha256_hex_of(test::read_file(path)) : "";
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back({what, path.lexically_normal(), held});
}
struct WatchFileEvents {
  WatchFileEvents() {
    g_seen.clear();
    set_file_event_observer(see_file_event);
  }
  ~WatchFileEvents() { set_file_event_observer(nullptr); }
};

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
    server.serve_file("/chunks/served.json", test::ServedFile{});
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
    {
      const WatchFileEvents watch;
      backend.run_update_cycle(false);
    }
    const LauncherSnapshot s = backend.get_snapshot();

    EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v701");
    EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == c.new_bytes) << "the exact new file";
    EXPECT_EQ(test::list_files(folders.base_dir / "data"), std::vector<std::string>{"world.pak"}) << "no part left";
    // The built file is flushed only once every byte of it is written and
    // its digest is found right, and takes the old copy's place after that;
    // a build that fails its check is never flushed or placed.
    const std::filesystem::path dest = (folders.base_dir / "data" / "world.pak").lexically_normal();
    std::filesystem::path built = dest;
    built += ".chunks.part";
    size_t flushed = SIZE_MAX, placed = SIZE_MAX;
    for (size_t i = 0; i < g_seen.size(); ++i) {
      if (g_seen[i].what == FileEvent::flushed && g_seen[i].path == built) {
        EXPECT_EQ(flushed, SIZE_MAX) << "flushed once";
        flushed = i;
        EXPECT_EQ(g_seen[i].held_sha256, test::sha256_hex_of(c.new_bytes)) << "the whole new file before its flush";
      }
      if (g_seen[i].what == FileEvent::renamed && g_seen[i].path == dest && flushed != SIZE_MAX && placed == SIZE_MAX)
        placed = i;
    }
    if (c.chunked) {
      EXPECT_NE(flushed, SIZE_MAX);
      EXPECT_NE(placed, SIZE_MAX) << "placed after its flush";
    } else {
      EXPECT_EQ(flushed, SIZE_MAX) << "no chunked build is flushed";
    }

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

// An index over `old_bytes` cut with `params` whose chunks marked by
// `changed` differ in the new file (their first byte flipped), and that new
// file: an index a publisher could have made, whatever its cut points.
struct CraftedIndex {
  std::string new_bytes;
  std::string text;
};
CraftedIndex craft_index(const std::string& old_bytes, const ChunkParams& params,
                         const std::function<bool(size_t, const Chunk&)>& changed) {
  CraftedIndex out{old_bytes, {}};
  ChunkIndex index{params, old_bytes.size(),
                   chunk_bytes(reinterpret_cast<const uint8_t*>(old_bytes.data()), old_bytes.size(), params)};
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    Chunk& c = index.chunks[i];
    if (!changed(i, c)) continue;
    out.new_bytes[c.offset] ^= 0x5a;
    c.sha256 = test::sha256_hex_of(out.new_bytes.substr(c.offset, c.length));
  }
  out.text = chunk_index_json(index);
  return out;
}

// Indexes a server may serve, honest or not: a chunked update only follows a
// plan of a few ranges that fetches less than most of the file, reads no index
// larger than its file allows, and with a digest in the manifest reads only
// the index it names. Everything else is one request for the whole file.
TEST_F(ChunkedUpdateTest, HostileIndexesCostBoundedRequestsAndMemory) {
  const std::string old_bytes = random_bytes(8 << 20, 31);
  const ChunkParams tiny{1, 64, 4096, 65536};  // about 2,000 chunks in 8 MiB
  const CraftedIndex edited = craft_index(old_bytes, ChunkParams{}, [](size_t i, const Chunk&) { return i % 9 == 4; });
  const CraftedIndex alternating = craft_index(old_bytes, tiny, [](size_t i, const Chunk&) { return i % 2 == 1; });
  // One small changed chunk every 80 KiB: gaps too long to bridge, so one
  // range each, about a hundred of them.
  uint64_t next_change = 0;
  const CraftedIndex scattered = craft_index(old_bytes, tiny, [&](size_t, const Chunk& c) {
    if (c.offset < next_change) return false;
    next_change = c.offset + 80 * 1024;
    return true;
  });
  // Every other small chunk of one MiB in the middle: neighbours, one range.
  const CraftedIndex neighbours = craft_index(old_bytes, tiny, [](size_t i, const Chunk& c) {
    return i % 2 == 1 && c.offset >= (4u << 20) && c.offset < (5u << 20);
  });
  // The honest index with one digest changed: same size, still a plan the
  // launcher would follow, but not the index the manifest names.
  std::string altered = edited.text;
  const size_t digest_at = altered.find("\"sha256\":\"") + 10;
  altered[digest_at] = altered[digest_at] == '0' ? '1' : '0';
  // A valid index padded past any size an 8 MiB file needs.
  const std::string padded = edited.text + std::string(40u << 20, ' ');

  enum class Named { digest, none, other_digest };
  const struct {
    const char* what;
    const CraftedIndex* file;
    std::string served;  // the index text the server answers
    Named named;         // what the manifest says about it
    size_t ranges;       // range requests expected; 0: fetched whole
  } cases[] = {
      {"honest index named by its digest", &edited, edited.text, Named::digest, SIZE_MAX},
      {"older publisher: honest index without digest", &edited, edited.text, Named::none, SIZE_MAX},
      {"index swapped for another after signing", &edited, alternating.text, Named::other_digest, 0},
      {"index altered after signing, same size", &edited, altered, Named::other_digest, 0},
      {"altered index, older publisher: still used", &edited, altered, Named::none, SIZE_MAX},
      {"index padded to 40 MiB, no digest", &edited, padded, Named::none, 0},
      {"index padded to 40 MiB, named size is the honest one", &edited, padded, Named::other_digest, 0},
      {"every other tiny chunk missing", &alternating, alternating.text, Named::digest, 0},
      {"a hundred ranges far apart", &scattered, scattered.text, Named::none, 0},
      {"a hundred ranges far apart, named by digest", &scattered, scattered.text, Named::digest, 0},
      {"neighbouring missing chunks", &neighbours, neighbours.text, Named::digest, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& new_bytes = c.file->new_bytes;
    const std::string named = c.named == Named::other_digest ? c.file->text : c.served;
    server.change_file("/chunks/served.json", [&](test::ServedFile& f) { f.content = c.served; });
    file_ = new_bytes;
    Json entry = {{"path", "data/world.pak"},
                  {"url", server.url("/files/world.pak")},
                  {"size", new_bytes.size()},
                  {"sha256", test::sha256_hex_of(new_bytes)},
                  {"chunks_url", server.url("/chunks/served.json")}};
    if (c.named != Named::none) {
      entry["chunks_sha256"] = test::sha256_hex_of(named);
      entry["chunks_size"] = named.size();
    }
    manifest_ = Json{{"asset_version", "701"}, {"files", Json::array({entry})}}.dump();

    test::TempDir root;
    const BackendFolders folders = test::folders_in(root.path());
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    test::write_file(folders.base_dir / "data" / "world.pak", old_bytes);
    const size_t files_before = server.requests_to("/files/").size();
    const size_t index_before = server.requests_to("/chunks/").size();
    const uint64_t index_bytes_before = server.body_bytes_sent("/chunks/served.json");
    LauncherBackend backend(server.base(), folders, false);
    backend.run_update_cycle(false);
    const LauncherSnapshot s = backend.get_snapshot();

    EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
    EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == new_bytes) << "the exact new file";
    EXPECT_EQ(server.requests_to("/chunks/").size() - index_before, 1u) << "the index is asked for once";
    // Memory: the launcher stops reading an index at its bound, long before
    // the 40 MiB are sent (the socket buffers on both ends hold some more).
    const uint64_t index_bytes = server.body_bytes_sent("/chunks/served.json") - index_bytes_before;
    EXPECT_LE(index_bytes, chunk_index_max_bytes(new_bytes.size()) + (8u << 20)) << index_bytes;
    const auto all = server.requests_to("/files/");
    size_t ranges = 0, whole = 0;
    for (size_t i = files_before; i < all.size(); ++i) (all[i].header_count("Range") ? ranges : whole) += 1;
    if (c.ranges == SIZE_MAX) {
      EXPECT_GE(ranges, 1u);
      EXPECT_LE(ranges, kChunkPlanMaxRanges);
      EXPECT_EQ(whole, 0u);
    } else {
      EXPECT_EQ(ranges, c.ranges);
      EXPECT_EQ(whole, c.ranges == 0 ? 1u : 0u);
    }
  }
}

TEST(ChunkPlan, NeighbouringRangesMergeAndCostlyPlansAreRefused) {
  auto chunk = [](uint64_t offset, uint32_t length, char tag) { return Chunk{offset, length, std::string(64, tag)}; };
  // Old copy: chunks a, b, c of 100 KiB and one of 10 KiB (d) between them.
  const uint32_t k = 1024;
  const std::vector<Chunk> old = {chunk(0, 100 * k, 'a'), chunk(100 * k, 10 * k, 'd'), chunk(110 * k, 100 * k, 'b'),
                                  chunk(210 * k, 100 * k, 'c')};
  // New: a, x (missing), d (kept but short), y (missing), b, c.
  const ChunkIndex wanted{ChunkParams{}, 330 * k,
                          {chunk(0, 100 * k, 'a'), chunk(100 * k, 10 * k, 'e'), chunk(110 * k, 10 * k, 'd'),
                           chunk(120 * k, 10 * k, 'f'), chunk(130 * k, 100 * k, 'b'), chunk(230 * k, 100 * k, 'c')}};
  const ChunkPlan plan = plan_chunked_update(old, wanted);
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_FALSE(plan.pieces[1].from_old) << "x, the short run d and y are one range";
  EXPECT_EQ(plan.pieces[1].offset, 100u * k);
  EXPECT_EQ(plan.pieces[1].length, 30u * k);
  EXPECT_EQ(plan.fetch_bytes, 30u * k) << "the bridged run is fetched and counted";
  EXPECT_TRUE(plan.pieces[2].from_old);
  EXPECT_EQ(plan.pieces[2].old_offset, 110u * k);
  EXPECT_EQ(plan.pieces[2].length, 200u * k);

  const struct {
    size_t ranges;
    uint64_t fetch, size;
    bool worthwhile;
  } plans[] = {
      {1, 300, 1000, true},
      {kChunkPlanMaxRanges, 300, 1000, true},
      {kChunkPlanMaxRanges + 1, 300, 1000, false},
      {1, 750, 1000, true},
      {1, 751, 1000, false},
      {0, 0, 1000, true},
      {1, 1000, 1000, false},
  };
  for (const auto& p : plans) {
    ChunkPlan costly;
    costly.fetch_bytes = p.fetch;
    for (size_t i = 0; i < p.ranges; ++i) {
      costly.pieces.push_back(ChunkPiece{i * 2, 1, false, 0});
      costly.pieces.push_back(ChunkPiece{i * 2 + 1, 1, true, 0});
    }
    EXPECT_EQ(chunk_plan_worthwhile(costly, p.size), p.worthwhile) << p.ranges << " ranges, " << p.fetch;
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

namespace varnholt {
namespace {

// Client files as a publisher serves them: every file and its chunk index
// (the compact form, small chunks) under its own digest, the manifest naming
// each index by digest and size.
class LocalChunksTest : public ::testing::Test {
 protected:
  struct File {
    std::string path;
    std::string bytes;
  };
  void SetUp() override {
    server.keep_alive(100);
    server.get("/api/launcher/manifest.json",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(manifest_, "application/json"); });
    server.get(R"(/o/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = objects_.find(req.matches[1]);
      if (it == objects_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }
  static std::vector<Chunk> small_chunks_of(const std::string& s) {
    return chunk_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size(), kSmallChunkParams);
  }
  // Publishes `files` as the release; returns the digest of each index.
  std::vector<std::string> publish(const std::vector<File>& files) {
    Json list = Json::array();
    std::vector<std::string> index_digests;
    for (const File& f : files) {
      const std::string sha = test::sha256_hex_of(f.bytes);
      const std::string index = compact_chunk_index_json(ChunkIndex{kSmallChunkParams, f.bytes.size(), small_chunks_of(f.bytes)});
      const std::string index_sha = test::sha256_hex_of(index);
      objects_[sha] = f.bytes;
      objects_[index_sha] = index;
      index_digests.push_back(index_sha);
      list.push_back(Json{{"path", f.path},
                          {"url", server.url("/o/" + sha)},
                          {"size", f.bytes.size()},
                          {"sha256", sha},
                          {"chunks_url", server.url("/o/" + index_sha)},
                          {"chunks_sha256", index_sha},
                          {"chunks_size", index.size()}});
    }
    manifest_ = Json{{"asset_version", "702"}, {"files", list}}.dump();
    return index_digests;
  }
  // Bytes of the requests for the object `sha` since request `from`: ranged
  // bytes and whole answers.
  void requests_for(const std::string& sha, size_t from, uint64_t& range_bytes, size_t& ranges, size_t& whole) const {
    const auto all = server.requests_to("/o/" + sha);
    range_bytes = 0;
    ranges = whole = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (!all[i].header_count("Range")) {
        ++whole;
        continue;
      }
      ++ranges;
      const std::string r = all[i].header("Range");
      const size_t dash = r.find('-');
      range_bytes += std::stoull(r.substr(dash + 1)) - std::stoull(r.substr(6, dash - 6)) + 1;
    }
  }
  test::TestServer server;
  std::string manifest_;
  std::map<std::string, std::string> objects_;
};

// A release that renames, splits or edits an archive costs only its new
// bytes: the launcher takes the chunks from whichever client file holds them,
// as the index recorded with the last release describes it, checks each chunk
// before it uses it, and leaves alone a file changed since its index.
TEST_F(LocalChunksTest, ChunksComeFromAnyUnchangedLocalFile) {
  const std::string a = random_bytes(10 << 20, 51);
  auto edited = [](std::string s, std::initializer_list<size_t> at) {
    for (size_t p : at) s[p] ^= 0x3c;
    return s;
  };
  const size_t mib = 1 << 20;
  const size_t damage_at = 3 * mib + mib / 2;  // in a stretch no release edits
  enum class Change { none, grown, rewritten_later, damaged_unnoticed };
  const struct {
    const char* what;
    std::vector<File> release;
    Change change;  // to data/old.pak after the first release was recorded
    bool whole;     // the new files come whole (the old file is no source)
  } cases[] = {
      {"renamed and edited", {{"data/new.pak", edited(a, {mib, 5 * mib})}}, Change::none, false},
      {"split in two",
       {{"data/half_a.pak", edited(a.substr(0, 5 * mib), {mib})}, {"data/half_b.pak", a.substr(5 * mib)}},
       Change::none,
       false},
      {"same name, edited", {{"data/old.pak", edited(a, {mib, 5 * mib})}}, Change::none, false},
      {"renamed; the old file grew since its index", {{"data/new.pak", edited(a, {mib})}}, Change::grown, true},
      {"renamed; the old file rewritten since its index", {{"data/new.pak", edited(a, {mib})}}, Change::rewritten_later,
       true},
      {"renamed; a chunk of the old file damaged unnoticed", {{"data/new.pak", edited(a, {mib})}},
       Change::damaged_unnoticed, false},
      {"same name; a chunk of the old copy damaged unnoticed", {{"data/old.pak", edited(a, {mib})}},
       Change::damaged_unnoticed, false},
  };
  const std::vector<Chunk> old_chunks = small_chunks_of(a);
  uint32_t damaged_chunk = 0;
  for (const Chunk& c : old_chunks)
    if (c.offset <= damage_at && damage_at < c.offset + c.length) damaged_chunk = c.length;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    const BackendFolders folders = test::folders_in(root.path());
    test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
    test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    const std::filesystem::path old_file = folders.base_dir / "data" / "old.pak";
    test::write_file(old_file, a);

    // The first release is the file already in place: its index is fetched
    // once and recorded.
    const std::string first_index = publish({{"data/old.pak", a}})[0];
    {
      LauncherBackend backend(server.base(), folders, false);
      backend.run_update_cycle(false);
      ASSERT_EQ(backend.get_snapshot().update_state, UpdateState::ready) << backend.get_snapshot().status_text;
    }
    const size_t index_asked = server.requests_to("/o/" + first_index).size();
    std::string old_now = a;
    if (c.change != Change::none) {
      std::error_code ec;
      const auto stamp = std::filesystem::last_write_time(old_file, ec);
      if (c.change == Change::grown) old_now += 'x';
      if (c.change != Change::grown) old_now[damage_at] ^= 0x01;
      test::write_file(old_file, old_now);
      std::filesystem::last_write_time(
          old_file, c.change == Change::rewritten_later ? stamp + std::chrono::seconds(10) : stamp, ec);
      ASSERT_FALSE(ec);
    }

    std::vector<size_t> before;
    for (const File& f : c.release) before.push_back(server.requests_to("/o/" + test::sha256_hex_of(f.bytes)).size());
    publish(c.release);
    LauncherBackend backend(server.base(), folders, false);
    backend.run_update_cycle(false);
    const LauncherSnapshot s = backend.get_snapshot();
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v702");
    EXPECT_EQ(server.requests_to("/o/" + first_index).size(), index_asked) << "the recorded index is not fetched again";
    uint64_t expected_bytes = 0, range_bytes_all = 0;
    size_t whole_all = 0;
    for (size_t i = 0; i < c.release.size(); ++i) {
      const File& f = c.release[i];
      EXPECT_TRUE(test::read_file(folders.base_dir / f.path) == f.bytes) << f.path << ": the exact new file";
      uint64_t range_bytes = 0;
      size_t ranges = 0, whole = 0;
      requests_for(test::sha256_hex_of(f.bytes), before[i], range_bytes, ranges, whole);
      range_bytes_all += range_bytes;
      whole_all += whole;
      expected_bytes += plan_chunked_update(old_chunks, ChunkIndex{kSmallChunkParams, f.bytes.size(), small_chunks_of(f.bytes)})
                            .fetch_bytes;
    }
    if (c.whole) {
      EXPECT_EQ(whole_all, c.release.size()) << "fetched whole";
      EXPECT_EQ(range_bytes_all, 0u);
    } else {
      EXPECT_EQ(whole_all, 0u) << "never a whole file";
      // Only the new bytes, and the damaged chunk once more.
      if (c.change == Change::damaged_unnoticed) expected_bytes += damaged_chunk;
      EXPECT_EQ(range_bytes_all, expected_bytes);
      EXPECT_LT(range_bytes_all, a.size() / 20);
    }
    if (c.release[0].path != "data/old.pak") {
      EXPECT_TRUE(test::read_file(old_file) == old_now) << "a source file is only read";
    }
  }
}

}  // namespace
}  // namespace varnholt
