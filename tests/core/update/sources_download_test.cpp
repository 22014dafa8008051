// Downloads from several sources: the entry's own URL and the manifest's
// mirrors, each a loopback server of the test that misbehaves in its own
// way. What each server saw is read from its request log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/chunking.h"
#include "core/update/resumable_download.h"
#include "core/update/sources.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

fs::path plus(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A port nothing listens on (a server's that is gone).
int dead_port() {
  test::TestServer gone;
  return gone.port();
}

std::string object_path(const std::string& sha) { return "/objects/" + sha.substr(0, 2) + "/" + sha; }

enum class Acts { good, dead, not_found, server_error, stalls, breaks, wrong_bytes, lies_about_range };

constexpr uint64_t kCut = 300000;  // where a stalling or breaking server stops

// One server holding the files at `paths[i]` with `contents[i]`, acting as told.
struct Place {
  Place(Acts acts, const std::vector<std::string>& paths, const std::vector<std::string>& contents) : acts(acts) {
    if (acts == Acts::dead) {
      port = dead_port();
      return;
    }
    server = std::make_unique<test::TestServer>();
    for (size_t i = 0; i < paths.size(); ++i) {
      if (acts == Acts::not_found || acts == Acts::server_error) {
        server->serve(paths[i], acts == Acts::not_found ? 404 : 503, "no", "text/plain");
        continue;
      }
      test::ServedFile f;
      f.content = acts == Acts::wrong_bytes ? pattern(contents[i].size(), 99 + static_cast<unsigned>(i)) : contents[i];
      if (acts == Acts::stalls) f.hold_after = kCut;
      if (acts == Acts::breaks) {
        f.drops = 1;
        f.drop_after = kCut;
      }
      if (acts == Acts::lies_about_range) f.range_shift = 1000;
      server->serve_file(paths[i], f);
    }
    port = server->port();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<test::RecordedRequest> requests() const {
    return server ? server->requests() : std::vector<test::RecordedRequest>{};
  }
  uint64_t sent(const std::string& path) const { return server ? server->body_bytes_sent(path) : 0; }

  Acts acts;
  int port = 0;
  std::unique_ptr<test::TestServer> server;
};

constexpr size_t kSize = kResumeMinBytes + 150000;  // kept and resumed when cut short

class SourcesDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contents = {pattern(kSize, 1), pattern(kSize, 2)};
    for (const std::string& c : contents) shas.push_back(test::sha256_hex_of(c));
    fs::create_directories(base);
  }
  // The origin at index 0 (files under /f/), the mirrors after it.
  void arrange(const std::vector<Acts>& acts) {
    places.clear();
    for (size_t i = 0; i < acts.size(); ++i) {
      const std::vector<std::string> paths =
          i == 0 ? std::vector<std::string>{"/f/0.bin", "/f/1.bin"}
                 : std::vector<std::string>{object_path(shas[0]), object_path(shas[1])};
      places.push_back(std::make_unique<Place>(acts[i], paths, contents));
    }
    std::vector<Source> mirrors;
    for (size_t i = 1; i < places.size(); ++i) mirrors.push_back({SourceKind::mirror, places[i]->base() + "/", 1, nullptr});
    planner = std::make_unique<SourcePlanner>(std::move(mirrors));
  }
  // download_resumable on a thread of its own, polled with a deadline: a
  // stall that only the long time-out ends fails the case, and the held
  // answers are let go so that it returns.
  bool fetch(const ResumableFile& f, const ResumeHooks& h, std::string* err, FaultReport* fault = nullptr) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread t([&] {
      ok = download_resumable(f, h, err, fault);
      done = true;
    });
    const bool in_time = test::wait_until([&] { return done.load(); }, std::chrono::seconds(30));
    EXPECT_TRUE(in_time) << "a stall was not noticed";
    if (!in_time) {
      for (auto& p : places) {
        if (p->server) p->server->release();
      }
    }
    t.join();
    return ok;
  }
  ResumableFile file(size_t i) const {
    return {places[0]->base() + "/f/" + std::to_string(i) + ".bin", shas[i], contents[i].size(),
            base / (std::to_string(i) + ".bin"), base};
  }
  ResumeHooks hooks() {
    ResumeHooks h;
    h.sources = planner.get();
    h.stall_ms = 3000;  // short, yet long enough for a busy machine
    h.timeout_ms = 120000;  // what the last source left gets: only the stall window ends a stall in time
    h.multi_source_min_bytes = UINT64_MAX;
    return h;
  }
  // Requests each place saw, by file (0, 1) and in order.
  std::vector<std::string> ranges_seen(size_t place, size_t file_index) const {
    std::vector<std::string> out;
    const std::string path = place == 0 ? "/f/" + std::to_string(file_index) + ".bin" : object_path(shas[file_index]);
    for (const auto& r : places[place]->requests()) {
      if (r.target == path) out.push_back(r.header("Range"));
    }
    return out;
  }

  test::TempDir root;
  fs::path base = root / "launcher";
  std::vector<std::string> contents, shas;
  std::unique_ptr<SourcePlanner> planner;
  std::vector<std::unique_ptr<Place>> places;
};

// Two files one after the other through one planner, as a cycle's workers
// share it: the first meets the faults, the second goes straight to a source
// that works. Each row: what the origin and the mirrors do, and the requests
// (by their Range header, "" for none) each one saw for each file.
TEST_F(SourcesDownloadTest, FaultySourcesAreSetAsideAndTheNextGoesOnWhereTheTransferStopped) {
  const std::string rest = "bytes=" + std::to_string(kCut) + "-";
  using Seen = std::vector<std::vector<std::vector<std::string>>>;  // [place][file] -> Range headers
  struct Case {
    const char* name;
    std::vector<Acts> acts;
    Seen seen;
  };
  const std::vector<Case> cases = {
      {"the origin works: no mirror is asked", {Acts::good, Acts::wrong_bytes}, {{{""}, {""}}, {{}, {}}}},
      {"the origin gone, a mirror alive", {Acts::dead, Acts::good}, {{{}, {}}, {{""}, {""}}}},
      {"a 404 and a dead mirror", {Acts::not_found, Acts::dead, Acts::good}, {{{""}, {}}, {{}, {}}, {{""}, {""}}}},
      {"a 5xx", {Acts::server_error, Acts::good}, {{{""}, {}}, {{""}, {""}}}},
      {"a stall in mid-body: the rest from the mirror",
       {Acts::stalls, Acts::good},
       {{{""}, {}}, {{rest}, {""}}}},
      {"a mirror that lies about the range: the kept bytes go on from the next",
       {Acts::breaks, Acts::lies_about_range, Acts::good},
       {{{""}, {}}, {{rest}, {}}, {{rest}, {""}}}},
      {"an origin that sends wrong bytes is not asked again",
       {Acts::wrong_bytes, Acts::good},
       {{{""}, {}}, {{""}, {""}}}},
      {"a mirror's wrong rest after a break: the file again, the liar left out",
       {Acts::breaks, Acts::wrong_bytes, Acts::good},
       {{{""}, {}}, {{rest, ""}, {}}, {{""}, {""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base);
    arrange(c.acts);
    for (size_t i = 0; i < 2; ++i) {
      std::string err;
      FaultReport fault;
      EXPECT_TRUE(fetch(file(i), hooks(), &err, &fault)) << err;
      EXPECT_EQ(test::read_file(file(i).dest), contents[i]);
      EXPECT_FALSE(test::exists(plus(file(i).dest, ".part")));
    }
    for (size_t p = 0; p < c.acts.size(); ++p) {
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ranges_seen(p, i), c.seen[p][i]) << "place " << p << " file " << i;
    }
    places.clear();  // the held answers go before the next row
  }
}

// Every source at fault: the file fails with the last one's reason, and no
// source at fault keeps the one left from being asked.
TEST_F(SourcesDownloadTest, NoSourceThatWorksFailsTheFile) {
  arrange({Acts::not_found, Acts::server_error});
  std::string err;
  FaultReport fault;
  EXPECT_FALSE(fetch(file(0), hooks(), &err, &fault));
  EXPECT_EQ(err, "HTTP 503");
  EXPECT_EQ(fault.kind, DownloadFault::server);
  EXPECT_FALSE(test::exists(file(0).dest));
  // One that sent wrong bytes is not asked again even when nothing else
  // works: the next file fails without it.
  arrange({Acts::wrong_bytes, Acts::not_found});
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(fetch(file(i), hooks(), &err, &fault));
    EXPECT_EQ(err, "HTTP 404");
    EXPECT_FALSE(test::exists(file(i).dest)) << "wrong bytes are never placed";
  }
  EXPECT_EQ(ranges_seen(0, 0), (std::vector<std::string>{""}));
  EXPECT_EQ(ranges_seen(0, 1), (std::vector<std::string>{}));
  EXPECT_EQ(ranges_seen(1, 1), (std::vector<std::string>{""}));
  // Breaks and stalls are tried again after the pauses, round by round.
  arrange({Acts::breaks, Acts::dead});
  ResumeHooks h = hooks();
  std::vector<size_t> pauses;
  h.retry_pauses = {milliseconds(1), milliseconds(1)};
  h.on_pause = [&](size_t i, milliseconds) { pauses.push_back(i); };
  EXPECT_TRUE(fetch(file(0), h, &err, &fault)) << err;
  EXPECT_EQ(pauses, (std::vector<size_t>{0}));
  EXPECT_EQ(ranges_seen(0, 0), (std::vector<std::string>{"", "bytes=" + std::to_string(kCut) + "-"}));
  EXPECT_EQ(test::read_file(file(0).dest), contents[0]);
}

// A large file in ranges from every source at once; the ranges of one that
// stalls or is gone are done by the others, each byte fetched about once.
TEST_F(SourcesDownloadTest, LargeFileComesInRangesFromSeveralSources) {
  const size_t big = 3 * 1024 * 1024 + 12345;
  struct Case {
    const char* name;
    std::vector<Acts> acts;
    std::vector<bool> asked;  // each place saw a range request
  };
  const std::vector<Case> cases = {
      {"three that work", {Acts::good, Acts::good, Acts::good}, {true, true, true}},
      {"one gone, one stalling", {Acts::good, Acts::dead, Acts::stalls}, {true, false, true}},
      {"one that answers every range whole", {Acts::good, Acts::good, Acts::good}, {true, true, true}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base);
    contents = {pattern(big, 5 + static_cast<unsigned>(k)), pattern(10, 6)};
    shas = {test::sha256_hex_of(contents[0]), test::sha256_hex_of(contents[1])};
    arrange(c.acts);
    if (k == 2) {
      places[1]->server->change_file(object_path(shas[0]), [](test::ServedFile& f) { f.ranges = false; });
    }
    if (k == 1) {  // stalls inside its first range
      places[2]->server->change_file(object_path(shas[0]), [](test::ServedFile& f) { f.hold_after = 50000; });
    }
    ResumeHooks h = hooks();
    h.multi_source_min_bytes = 1024 * 1024;
    h.range_bytes = 128 * 1024;
    std::string err;
    EXPECT_TRUE(fetch(file(0), h, &err)) << err;
    EXPECT_EQ(test::read_file(file(0).dest), contents[0]);
    uint64_t sent = 0;
    for (size_t p = 0; p < places.size(); ++p) {
      const auto seen = ranges_seen(p, 0);
      EXPECT_EQ(!seen.empty(), c.asked[p]) << "place " << p;
      for (const std::string& r : seen) EXPECT_EQ(r.rfind("bytes=", 0), 0u) << "only ranges are asked for";
      sent += places[p]->sent(p == 0 ? "/f/0.bin" : object_path(shas[0]));
    }
    if (k != 2) {
      EXPECT_LE(sent, big + big / 10) << "each byte about once";
    }
    if (c.acts[1] != Acts::good || k == 2) {
      EXPECT_TRUE(planner->demoted(1));
    }
    places.clear();
  }
}

// The ".part" of a large file is always a prefix with its sidecar: a
// transfer that ends early is continued by the next try from there, by one
// source alone too.
TEST_F(SourcesDownloadTest, LargeFileInRangesIsContinuedFromItsPrefix) {
  const size_t big = 2 * 1024 * 1024;
  contents = {pattern(big, 8), pattern(10, 6)};
  shas = {test::sha256_hex_of(contents[0]), test::sha256_hex_of(contents[1])};
  arrange({Acts::good, Acts::good});
  ResumeHooks h = hooks();
  h.multi_source_min_bytes = 1024 * 1024;
  h.range_bytes = 64 * 1024;
  std::atomic<uint64_t> got{0};
  std::atomic<bool> cancel{false};
  h.cancel = &cancel;
  h.received = [&](uint64_t n) {  // a cancel half-way
    if (got.fetch_add(n) + n >= big / 2) cancel = true;
    return !cancel.load();
  };
  std::string err;
  EXPECT_FALSE(fetch(file(0), h, &err));
  EXPECT_EQ(err, "Cancelled");
  const fs::path part = plus(file(0).dest, ".part");
  ASSERT_TRUE(test::exists(plus(file(0).dest, ".part.meta")));
  const uint64_t kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  EXPECT_EQ(test::read_file(part), contents[0].substr(0, kept));

  // The next try without mirrors: the origin sends only the rest.
  ResumeHooks alone;
  alone.timeout_ms = 20000;
  const size_t before = ranges_seen(0, 0).size();
  EXPECT_TRUE(fetch(file(0), alone, &err)) << err;
  EXPECT_EQ(ranges_seen(0, 0).size(), before + 1);
  EXPECT_EQ(ranges_seen(0, 0).back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(test::read_file(file(0).dest), contents[0]);
}

// A large file whose ranges from several sources make another digest is
// never placed: it is fetched again whole, where the liar shows.
TEST_F(SourcesDownloadTest, LargeFileWithAWrongRangeIsFetchedAgainWhole) {
  const size_t big = 2 * 1024 * 1024;
  contents = {pattern(big, 9), pattern(10, 6)};
  shas = {test::sha256_hex_of(contents[0]), test::sha256_hex_of(contents[1])};
  arrange({Acts::good, Acts::wrong_bytes});
  ResumeHooks h = hooks();
  h.multi_source_min_bytes = 1024 * 1024;
  h.range_bytes = 64 * 1024;
  std::string err;
  EXPECT_TRUE(fetch(file(0), h, &err)) << err;
  EXPECT_EQ(test::read_file(file(0).dest), contents[0]);
  EXPECT_EQ(ranges_seen(0, 0).back(), "") << "the last request is for the whole file";
}

// The update cycle with the manifest's mirrors.
class SourcesCycleTest : public SourcesDownloadTest {
 protected:
  void SetUp() override {
    SourcesDownloadTest::SetUp();
    api.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
  }
  void offer(const Json& mirrors) {
    Json list = Json::array();
    for (size_t i = 0; i < contents.size(); ++i) {
      list.push_back({{"path", "data/" + std::to_string(i) + ".bin"}, {"url", file(i).url},
                      {"size", contents[i].size()}, {"sha256", shas[i]}});
    }
    Json doc{{"asset_version", "700"}, {"files", list}};
    if (!mirrors.is_null()) doc["mirrors"] = mirrors;
    std::lock_guard<std::mutex> lock(m);
    manifest = doc.dump();
  }
  LauncherSnapshot cycle() {
    LauncherBackend backend(api.base(), test::folders_in(root.path()), false);
    backend.download_retry_pauses = {};
    backend.source_stall_ms = 3000;
    // Polled with a deadline below the long time-out (30 s) of a download:
    // only the stall window gets past a stalling source in time.
    std::atomic<bool> done{false};
    std::thread t([&] {
      backend.run_update_cycle(false);
      done = true;
    });
    const bool in_time = test::wait_until([&] { return done.load(); }, std::chrono::seconds(25));
    EXPECT_TRUE(in_time) << "a stall was not noticed";
    if (!in_time) {
      for (auto& p : places) {
        if (p->server) p->server->release();
      }
    }
    t.join();
    return backend.get_snapshot();
  }
  fs::path placed(size_t i) const { return root / "launcher" / "data" / (std::to_string(i) + ".bin"); }

  std::mutex m;
  std::string manifest;
  test::TestServer api;
};

// The origin's host gone, one mirror gone, one stalling: the player sees the
// update finish, no failure.
TEST_F(SourcesCycleTest, UpdateFinishesWhileAMirrorWorks) {
  arrange({Acts::dead, Acts::dead, Acts::stalls, Acts::good});
  offer(Json::array({places[1]->base(), Json{{"url", places[2]->base() + "/"}, {"weight", 5}}, places[3]->base() + "/"}));
  const LauncherSnapshot s = cycle();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(s.fault_text, "");
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(test::read_file(placed(i)), contents[i]);
  EXPECT_FALSE(ranges_seen(3, 0).empty());
  EXPECT_FALSE(ranges_seen(3, 1).empty());
}

// A manifest without mirrors (or with none usable) sends exactly the
// requests it sent before there were mirrors, also when the origin fails.
TEST_F(SourcesCycleTest, ManifestWithoutMirrorsSendsTheSameRequests) {
  const std::string rest = "bytes=" + std::to_string(kCut) + "-";
  for (const Json& mirrors : {Json(), Json::array(), Json::array({"ftp://127.0.0.1/", Json{{"url", 5}}})}) {
    SCOPED_TRACE(mirrors.dump());
    fs::remove_all(root / "launcher");
    arrange({Acts::breaks, Acts::good});
    offer(mirrors);
    EXPECT_EQ(cycle().update_state, UpdateState::failed) << "the break fails the cycle: no pauses";
    std::vector<std::string> seen;
    for (const auto& r : places[0]->requests()) seen.push_back(r.method + " " + r.target + " " + r.header("Range"));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /f/0.bin ", "GET /f/1.bin "}));
    EXPECT_EQ(cycle().status_text, "Paruošta žaisti · Engine v700");
    seen.clear();
    for (const auto& r : places[0]->requests()) {
      seen.push_back(r.target + " " + r.header("Range") + " " + r.header("If-Range"));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/f/0.bin  ", "/f/0.bin " + rest + " \"v1\"", "/f/1.bin  ",
                                              "/f/1.bin " + rest + " \"v1\""}));
  }
}

// A chunked update's ranges go to the mirrors too: an origin that answers
// every range with the whole file is set aside, and the mirror sends the
// changed chunks, never the whole file.
TEST(SourcesChunkedTest, ChangedChunksComeFromAMirrorWhenTheOriginFailsTheirRanges) {
  const std::string old_bytes = pattern(6 << 20, 31);
  const std::string new_bytes = old_bytes.substr(0, 3 << 20) + pattern(3 << 20, 32);
  const std::string sha = test::sha256_hex_of(new_bytes);
  const ChunkIndex index{ChunkParams{}, new_bytes.size(),
                         chunk_bytes(reinterpret_cast<const uint8_t*>(new_bytes.data()), new_bytes.size(), ChunkParams{})};
  test::TestServer origin, mirror;
  test::ServedFile whole;
  whole.content = new_bytes;
  whole.ranges = false;
  origin.serve_file("/files/world.pak", whole);
  origin.serve("/chunks/index.json", 200, chunk_index_json(index));
  test::ServedFile ranged;
  ranged.content = new_bytes;
  mirror.serve_file(object_path(sha), ranged);
  origin.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json entry = {{"path", "data/world.pak"},          {"url", origin.url("/files/world.pak")},
                        {"chunks_url", origin.url("/chunks/index.json")}, {"size", new_bytes.size()},
                        {"sha256", sha}};
    res.set_content(Json{{"asset_version", "701"}, {"files", Json::array({entry})}, {"mirrors", Json::array({mirror.base()})}}.dump(),
                    "application/json");
  });
  test::TempDir root;
  const BackendFolders folders = test::folders_in(root.path());
  test::write_file(folders.base_dir / "data" / "world.pak", old_bytes);
  LauncherBackend backend(origin.base(), folders, false);
  backend.download_retry_pauses = {};
  backend.run_update_cycle(false);
  EXPECT_EQ(backend.get_snapshot().status_text, "Paruošta žaisti · Engine v701");
  EXPECT_TRUE(test::read_file(folders.base_dir / "data" / "world.pak") == new_bytes);
  const auto asked = mirror.requests_to(object_path(sha));
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(r.header("Range").rfind("bytes=", 0), 0u) << "never the whole file";
  EXPECT_LT(mirror.body_bytes_sent(object_path(sha)), new_bytes.size() / 2 + ChunkParams{}.max_size);
}

// The ranges of a large file from several sources at once are paid for in
// the one download limit: at 1 KiB/s only about a block per source comes over
// before the player cancels, where the loopback servers would send it all.
TEST(SourcesLimitTest, RangesFromSeveralSourcesShareTheDownloadLimit) {
  const std::string bytes = pattern(16 << 20, 51);
  const std::string sha = test::sha256_hex_of(bytes);
  test::TestServer origin, m1, m2;
  test::ServedFile served;
  served.content = bytes;
  origin.serve_file("/files/big.pak", served);
  m1.serve_file(object_path(sha), served);
  m2.serve_file(object_path(sha), served);
  origin.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json entry = {{"path", "data/big.pak"}, {"url", origin.url("/files/big.pak")}, {"size", bytes.size()},
                        {"sha256", sha}};
    res.set_content(
        Json{{"asset_version", "702"}, {"files", Json::array({entry})}, {"mirrors", Json::array({m1.base(), m2.base()})}}
            .dump(),
        "application/json");
  });
  test::TempDir root;
  LauncherBackend backend(origin.base(), test::folders_in(root.path()), false);
  backend.multi_source_min_bytes = 1 << 20;
  backend.multi_source_range_bytes = 1 << 20;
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
  // What the limit lets through by now, plus one receive block of slack for each source.
  EXPECT_LE(s.bytes_done, static_cast<uint64_t>(1024 * (seconds + 1)) + 3 * (1u << 20));
  uint64_t asked = 0;
  for (const test::TestServer* server : {&origin, &m1, &m2}) asked += server->requests().size() > 0 ? 1 : 0;
  EXPECT_GE(asked, 2u) << "the ranges went to several sources";
}

}  // namespace
}  // namespace varnholt
