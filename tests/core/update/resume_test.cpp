// Resumed downloads of client files: the kept ".part" and its sidecar, the
// rules that start a file over, the tries within one cycle, and the clean-up
// after a successful cycle, against the loopback server's ranged files.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/resumable_download.h"
#include "support/helpers.h"
#include "support/test_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Bytes that differ from offset to offset, so a misplaced range shows.
std::string pattern(size_t n, unsigned seed = 7) {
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

constexpr size_t kSize = kResumeMinBytes + 150000;  // large enough to be resumed
constexpr size_t kKept = 480000;

test::ServedFile served(const std::string& content) {
  test::ServedFile f;
  f.content = content;
  return f;
}

class ResumeTest : public ::testing::Test {
 public:  // the case tables reach the fixture through a reference
  void SetUp() override {
    content = pattern(kSize);
    fs::create_directories(base / "data");
    server.serve_file("/f/big.bin", served(content));
  }
  ResumableFile file() const { return {server.url("/f/big.bin"), test::sha256_hex_of(content), kSize, dest, base}; }
  Json sidecar(const std::string& validator = "\"v1\"") const {
    return {{"url", server.url("/f/big.bin")}, {"size", kSize}, {"sha256", test::sha256_hex_of(content)},
            {"validator", validator}};
  }
  void keep(const std::string& part_bytes, const std::string& meta_text) {
    test::write_file(part, part_bytes);
    if (!meta_text.empty()) test::write_file(meta, meta_text);
  }
  std::vector<test::RecordedRequest> requests() const { return server.requests_to("/f/big.bin"); }
  uint64_t sent() const { return server.body_bytes_sent("/f/big.bin"); }

  test::TempDir root;
  fs::path base = root / "launcher";
  fs::path dest = base / "data" / "big.bin";
  fs::path part = plus(dest, ".part"), meta = plus(dest, ".part.meta");
  std::string content;
  std::atomic<bool> cancel{false};
  test::TestServer server;  // last: stopped before the members its handlers use
};

// Every way a kept ".part" is either continued or started over; in each the
// file ends correct and nothing of the download is left beside it.
TEST_F(ResumeTest, KeptPartIsContinuedOrStartedOver) {
  const std::string prefix = content.substr(0, kKept);
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    std::function<void(ResumeTest&)> arrange;
    size_t requests;
    std::string first_range;  // "" = the first request asks for the whole file
    int64_t sent;             // body bytes the server sent; -1 = not compared
  };
  const std::string rest = "bytes=" + std::to_string(kKept) + "-";
  const std::vector<Case> cases = {
      {"kept for this entry: only the rest",
       [&](ResumeTest& t) { t.keep(prefix, t.sidecar().dump()); }, 1, rest, kSize - kKept},
      {"Last-Modified is the validator without an ETag",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [&](test::ServedFile& f) {
           f.etag.clear();
           f.last_modified = date;
         });
         t.keep(prefix, t.sidecar(date).dump());
       },
       1, rest, kSize - kKept},
      {"a weak ETag is no validator: Last-Modified is",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [&](test::ServedFile& f) {
           f.etag = "W/\"v1\"";
           f.last_modified = date;
         });
         t.keep(prefix, t.sidecar(date).dump());
       },
       1, rest, kSize - kKept},
      {"200 instead of 206: the same answer starts it over",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) { f.ranges = false; });
         t.keep(prefix, t.sidecar().dump());
       },
       1, rest, kSize},
      {"a changed version answered whole under If-Range",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) { f.etag = "\"v2\""; });
         t.keep(prefix, t.sidecar().dump());
       },
       1, rest, kSize},
      {"a 206 of a changed version (If-Range ignored)",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) {
           f.etag = "\"v2\"";
           f.if_range = false;
           f.drops = 1;  // a body taken in would end broken, not started over
           f.drop_after = 1000;
         });
         t.keep(prefix, t.sidecar().dump());
       },
       2, rest, -1},
      {"a Content-Range that starts elsewhere",
       [&](ResumeTest& t) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) {
           f.range_shift = -1;
           f.drops = 1;
           f.drop_after = 1000;
         });
         t.keep(prefix, t.sidecar().dump());
       },
       2, rest, -1},
      {"kept bytes that are wrong: the digest fails, once more whole",
       [&](ResumeTest& t) {
         std::string bad = prefix;
         bad[10] = static_cast<char>(bad[10] ^ 1);
         t.keep(bad, t.sidecar().dump());
       },
       2, rest, kSize - kKept + kSize},
      {"longer than the declared size",
       [&](ResumeTest& t) { t.keep(t.content + "xx", t.sidecar().dump()); }, 1, "", kSize},
      {"kept for another URL",
       [&](ResumeTest& t) {
         Json j = t.sidecar();
         j["url"] = t.server.url("/f/other.bin");
         t.keep(prefix, j.dump());
       },
       1, "", kSize},
      {"kept for another size",
       [&](ResumeTest& t) {
         Json j = t.sidecar();
         j["size"] = kSize + 1;
         t.keep(prefix, j.dump());
       },
       1, "", kSize},
      {"kept for another digest",
       [&](ResumeTest& t) {
         Json j = t.sidecar();
         j["sha256"] = test::sha256_hex_of("other");
         t.keep(prefix, j.dump());
       },
       1, "", kSize},
      {"a validator that cannot be sent",
       [&](ResumeTest& t) { t.keep(prefix, t.sidecar("\"v1\"\r\nX-Injected: 1").dump()); }, 1, "", kSize},
      {"no sidecar", [&](ResumeTest& t) { t.keep(prefix, ""); }, 1, "", kSize},
      {"a sidecar that does not read", [&](ResumeTest& t) { t.keep(prefix, "{\"url\": 5"); }, 1, "", kSize},
      {"a sidecar without its .part", [&](ResumeTest& t) { test::write_file(t.meta, t.sidecar().dump()); }, 1, "",
       kSize},
      {"complete and right (killed before the rename): nothing fetched",
       [&](ResumeTest& t) { t.keep(t.content, t.sidecar().dump()); }, 0, "", 0},
      {"complete with another digest",
       [&](ResumeTest& t) {
         std::string bad = t.content;
         bad.back() = static_cast<char>(bad.back() ^ 1);
         t.keep(bad, t.sidecar().dump());
       },
       1, "", kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base / "data");
    server.change_file("/f/big.bin", [&](test::ServedFile& f) { f = served(content); });
    const size_t before = requests().size();
    const uint64_t sent_before = sent();
    c.arrange(*this);
    int64_t kept_bytes = 0;
    ResumeHooks hooks;
    hooks.kept = [&](int64_t n) { kept_bytes += n; };
    std::string err = "untouched";
    EXPECT_TRUE(download_resumable(file(), hooks, &err)) << err;
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_EQ(test::list_files(base), std::vector<std::string>{"data/big.bin"}) << "nothing kept beside it";
    const auto r = requests();
    ASSERT_EQ(r.size() - before, c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(r[before].header("Range"), c.first_range);
      EXPECT_EQ(r.back().header_count("Range"), c.requests == 1 && !c.first_range.empty() ? 1u : 0u)
          << "a start-over asks for the whole file";
    }
    if (c.sent >= 0) {
      EXPECT_EQ(sent() - sent_before, static_cast<uint64_t>(c.sent));
    }
    // Kept bytes that served count as not fetched; those dropped are handed back.
    const bool resumed = c.requests == 1 && !c.first_range.empty() && c.sent == static_cast<int64_t>(kSize - kKept);
    EXPECT_EQ(kept_bytes, resumed ? static_cast<int64_t>(kKept) : c.requests == 0 ? static_cast<int64_t>(kSize) : 0);
  }
  // The If-Range value is the validator the sidecar recorded.
  const auto r = requests();
  EXPECT_EQ(r[0].header("If-Range"), "\"v1\"");
  EXPECT_EQ(r[1].header("If-Range"), date);
}

// A kept ".part" is appended to only when it is a regular file of its own
// inside the launcher folder: never through a link, never a second name of
// a file elsewhere.
TEST_F(ResumeTest, KeptPartThroughALinkIsNeverAppendedTo) {
  const fs::path outside = root / "outside.bin";
  const std::string prefix = content.substr(0, kKept);
  struct Case {
    const char* name;
    std::function<void(std::error_code&)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&](std::error_code& ec) { fs::create_symlink(outside, part, ec); }},
      {"a hard link", [&](std::error_code& ec) { fs::create_hard_link(outside, part, ec); }},
      {"a folder that leads out",
       [&](std::error_code& ec) {
         fs::create_directories(root / "elsewhere");
         fs::remove_all(base / "data");
         fs::create_directory_symlink(root / "elsewhere", base / "data", ec);
         if (!ec) test::write_file(root / "elsewhere" / "big.bin.part", prefix);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::remove_all(root / "elsewhere");
    fs::create_directories(base / "data");
    test::write_file(outside, prefix);
    std::error_code ec;
    c.make(ec);
    if (ec) {
      std::cout << "skipped, no such link here: " << ec.message() << "\n";
      continue;
    }
    test::write_file(meta, sidecar().dump());
    const size_t before = requests().size();
    const bool ok = download_resumable(file(), {}, nullptr);
    EXPECT_EQ(test::read_file(outside), prefix) << "the file behind the link is untouched";
    if (std::string(c.name) == "a folder that leads out") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(requests().size(), before) << "nothing is fetched into a folder outside";
      EXPECT_EQ(test::read_file(root / "elsewhere" / "big.bin.part"), prefix);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(test::read_file(dest), content);
      ASSERT_EQ(requests().size(), before + 1);
      EXPECT_EQ(requests().back().header_count("Range"), 0u) << "started over";
    }
  }
}

// What a transfer that ends early leaves: a break or a cancel keeps the bytes
// and the sidecar; a failed write, an over-long body or a complete file of
// another digest leaves nothing.
TEST_F(ResumeTest, EarlyEndsKeepOrRemoveThePart) {
  struct Case {
    const char* name;
    std::function<void(ResumeTest&, ResumableFile&)> arrange;
    std::string error;
    size_t kept;  // bytes of ".part" left; 0 = no ".part" and no sidecar
  };
  const std::vector<Case> cases = {
      {"the connection drops",
       [](ResumeTest& t, ResumableFile&) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) {
           f.drops = 1;
           f.drop_after = 65536;
         });
       },
       "Send/Receive failed", 65536},
      {"a cancel in mid-file",
       [](ResumeTest& t, ResumableFile&) {
         t.server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = 32768; });
       },
       "Cancelled", 32768},
      {"a body longer than declared", [](ResumeTest&, ResumableFile& f) { f.size = kSize - 1; },
       "Send/Receive failed", 0},
      {"a complete file of another digest",
       [](ResumeTest&, ResumableFile& f) { f.sha256 = test::sha256_hex_of("other"); }, "Rejected", 0},
      {"a small file keeps nothing",
       [](ResumeTest& t, ResumableFile& f) {
         const std::string small = t.content.substr(0, kResumeMinBytes - 1);
         t.server.change_file("/f/big.bin", [&](test::ServedFile& s) {
           s.content = small;
           s.drops = 1;
           s.drop_after = 65536;
         });
         f.size = small.size();
         f.sha256 = test::sha256_hex_of(small);
       },
       "Send/Receive failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base);
    server.change_file("/f/big.bin", [&](test::ServedFile& f) { f = served(content); });
    cancel = false;
    ResumableFile f = file();
    c.arrange(*this, f);
    ResumeHooks hooks;
    hooks.cancel = &cancel;
    std::thread canceller;
    if (c.error == "Cancelled") {
      canceller = std::thread([&] {
        test::wait_until([&] { return test::exists(part) && fs::file_size(part) == c.kept; });
        cancel = true;
        server.release();
      });
    }
    std::string err;
    EXPECT_FALSE(download_resumable(f, hooks, &err));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(test::exists(dest));
    if (c.kept == 0) {
      EXPECT_EQ(test::list_files(base), std::vector<std::string>{});
    } else {
      EXPECT_EQ(test::read_file(part), content.substr(0, c.kept));
      Json j = Json::parse(test::read_file(meta));
      j["size"] = j["size"].get<uint64_t>();
      EXPECT_EQ(j, sidecar());
    }
  }
}

#ifndef _WIN32
// A fifo planted at the sidecar's name (Linux only: Windows keeps pipes
// out of folders) is not a kept download: the file is fetched whole, and the
// worker never waits for a writer. Should the open block after all, the
// test ends the wait itself and fails instead of hanging.
TEST_F(ResumeTest, FifoAtTheSidecarNeverHoldsTheDownload) {
  test::write_file(part, content.substr(0, kKept));
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread worker([&] {
    ok = download_resumable(file(), {}, nullptr);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
  const bool held = !done;
  if (held) {
    const int fd = ::open(meta.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked reader go
    if (fd >= 0) ::close(fd);
  }
  worker.join();
  ASSERT_FALSE(held) << "the download waited on the fifo";
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::read_file(dest), content);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].header_count("Range"), 0u) << "nothing is continued";
}

// A disk that refuses the bytes, played by a file-size limit (Linux only):
// the ".part" goes, also a kept one being continued, so a full disk gets its
// space back.
TEST_F(ResumeTest, FailedWriteRemovesTheKeptPart) {
  keep(content.substr(0, kKept), sidecar().dump());
  const ResumableFile f = file();  // its digest is worked out on the disk too
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = kKept + 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err;
  const bool ok = download_resumable(f, {}, &err);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Cannot write file");
  EXPECT_EQ(requests().at(0).header("Range"), "bytes=" + std::to_string(kKept) + "-");
  EXPECT_EQ(test::list_files(base), std::vector<std::string>{});
}
#endif

// Within one call a transfer that breaks off is tried again after each pause
// in turn, each time from where it stopped; after the last pause it fails
// with the bytes kept.
TEST_F(ResumeTest, BrokenTransferIsRetriedFromWhereItStopped) {
  for (const int drops : {3, 4}) {
    SCOPED_TRACE(drops);
    fs::remove_all(base);
    fs::create_directories(base);
    const size_t before = requests().size();
    server.change_file("/f/big.bin", [&](test::ServedFile& f) {
      f = served(content);
      f.drops = drops;
      f.drop_after = 40000;
    });
    std::vector<std::pair<size_t, milliseconds>> pauses;
    ResumeHooks hooks;
    hooks.retry_pauses = {milliseconds(1), milliseconds(2), milliseconds(3)};
    hooks.on_pause = [&](size_t i, milliseconds p) { pauses.emplace_back(i, p); };
    std::string err;
    const bool ok = download_resumable(file(), hooks, &err);
    EXPECT_EQ(pauses, (std::vector<std::pair<size_t, milliseconds>>{
                          {0, milliseconds(1)}, {1, milliseconds(2)}, {2, milliseconds(3)}}));
    const auto r = requests();
    ASSERT_EQ(r.size() - before, 4u) << "one try and three more";
    EXPECT_EQ(r[before].header_count("Range"), 0u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r[before + i].header("Range"), "bytes=" + std::to_string(40000 * i) + "-");
    if (drops == 3) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(test::read_file(dest), content);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "Send/Receive failed");
      EXPECT_EQ(test::read_file(part), content.substr(0, 160000));
    }
  }
}

// A cancel during a pause ends it at once (a pause of two minutes here, which
// must end long before its time), with the bytes kept and no further try.
TEST_F(ResumeTest, CancelDuringARetryPauseEndsItAtOnce) {
  server.change_file("/f/big.bin", [](test::ServedFile& f) {
    f.drops = 1;
    f.drop_after = 50000;
  });
  ResumeHooks hooks;
  hooks.cancel = &cancel;
  hooks.retry_pauses = {std::chrono::minutes(2)};
  hooks.on_pause = [&](size_t, milliseconds) { cancel = true; };
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(download_resumable(file(), hooks, &err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1)) << "the pause did not run out";
  EXPECT_EQ(err, "Cancelled");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(test::read_file(part), content.substr(0, 50000));
}

// The update cycle: what one cycle keeps, the next one continues, fetching
// only the rest, and the published totals count only what is transferred.
class ResumeCycleTest : public ResumeTest {
 protected:
  void SetUp() override {
    ResumeTest::SetUp();
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    offer({{"data/big.bin", "/f/big.bin", content}});
  }
  struct Offered {
    std::string path, url_path, content;
  };
  void offer(const std::vector<Offered>& files) {
    Json list = Json::array();
    for (const auto& f : files) {
      list.push_back({{"path", f.path}, {"url", server.url(f.url_path)}, {"size", f.content.size()},
                      {"sha256", test::sha256_hex_of(f.content)}});
    }
    std::lock_guard<std::mutex> lock(m);
    manifest = Json{{"asset_version", "700"}, {"files", list}}.dump();
  }
  void make_backend() {
    backend = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
    backend->download_retry_pauses = {};  // a break fails the cycle: the next one continues
  }
  LauncherSnapshot cycle() {
    backend->run_update_cycle(false);
    return backend->get_snapshot();
  }
  // The next cycle fetches only what the kept ".part" lacks.
  void expect_next_cycle_fetches_the_rest() {
    const uint64_t kept = fs::file_size(part);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, kSize);
    const uint64_t before = sent();
    const LauncherSnapshot s = cycle();
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
    EXPECT_EQ(sent() - before, kSize - kept);
    EXPECT_EQ(requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(s.bytes_total, kSize - kept) << "only the transfer is counted";
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_FALSE(test::exists(part));
    EXPECT_FALSE(test::exists(meta));
  }

  std::mutex m;
  std::string manifest;
  std::unique_ptr<LauncherBackend> backend;
};

TEST_F(ResumeCycleTest, NextCycleContinuesAfterADrop) {
  make_backend();
  server.change_file("/f/big.bin", [](test::ServedFile& f) {
    f.drops = 1;
    f.drop_after = 70000;
  });
  EXPECT_EQ(cycle().status_text, "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.");
  EXPECT_EQ(fs::file_size(part), 70000u);
  expect_next_cycle_fetches_the_rest();
}

TEST_F(ResumeCycleTest, NextCycleContinuesAfterACancel) {
  make_backend();
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = 90000; });
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return test::exists(part) && fs::file_size(part) == 90000; }));
  backend->cancel_update();
  server.release();
  t.join();
  EXPECT_EQ(backend->get_snapshot().status_text, "Atnaujinimas sustabdytas.");
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = UINT64_MAX; });
  backend->request_refresh(false);  // clears the cancel
  expect_next_cycle_fetches_the_rest();
}

// A pause stops the download as a cancel does, but it is said as a pause:
// no failure, no reason, no check planned by itself; the parts stay, and the
// resume fetches only what they lack.
TEST_F(ResumeCycleTest, PausedDownloadResumesWhereItStopped) {
  make_backend();
  backend->pause_update();
  EXPECT_FALSE(backend->get_snapshot().update_paused) << "nothing downloads yet: nothing to pause";
  EXPECT_FALSE(backend->cancel_requested.load());
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = 90000; });
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return test::exists(part) && fs::file_size(part) == 90000; }));
  backend->pause_update();
  EXPECT_TRUE(backend->get_snapshot().update_paused) << "shown at once, before the download has stopped";
  server.release();
  t.join();
  const LauncherSnapshot paused = backend->get_snapshot();
  EXPECT_EQ(paused.status_text, "Atsisiuntimas pristabdytas.");
  EXPECT_TRUE(paused.update_paused);
  EXPECT_EQ(paused.fault_text, "") << "a reason would also plan a check by itself";
  EXPECT_EQ(paused.retry_seconds, 0);
  EXPECT_TRUE(test::exists(meta));
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = UINT64_MAX; });
  backend->refresh_requested = false;
  backend->resume_update();
  EXPECT_TRUE(backend->refresh_requested.load()) << "the sync thread starts the next cycle";
  EXPECT_FALSE(backend->get_snapshot().update_paused);
  expect_next_cycle_fetches_the_rest();
}

// A launcher killed in mid-file (SIGKILL, TerminateProcess) leaves its bytes
// and the sidecar; the next start continues.
TEST_F(ResumeCycleTest, NextStartContinuesAfterTheLauncherWasKilled) {
  const fs::path runner_dir = root / "launcher";
  const fs::path exe = runner_dir / fs::path(VARNHOLT_CYCLE_RUNNER).filename();
  fs::copy_file(VARNHOLT_CYCLE_RUNNER, exe);
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = 110000; });
  {
    test::ChildProcess child;
    ASSERT_TRUE(child.start(exe, {server.base()}, root.path()));
    ASSERT_TRUE(test::wait_until([&] { return test::exists(part) && fs::file_size(part) == 110000; }));
    child.kill_hard();
  }
  server.release();
  EXPECT_TRUE(test::exists(meta));
  server.change_file("/f/big.bin", [](test::ServedFile& f) { f.hold_after = UINT64_MAX; });
  make_backend();
  expect_next_cycle_fetches_the_rest();
}

// After a successful cycle the kept downloads go: of files that left the
// manifest (known by their sidecar) and of the entries' own names. Nothing
// else is touched: a ".part" that is not ours, a sidecar that is not one, a
// link, anything outside the folder. A failed cycle removes nothing.
TEST_F(ResumeCycleTest, KeptDownloadsAreRemovedAfterASuccessfulCycleOnly) {
  make_backend();
  test::write_file(dest, content);  // already up to date
  const std::string other = server.url("/f/gone.bin");
  const Json gone = {{"url", other}, {"size", 10}, {"sha256", test::sha256_hex_of("0123456789")}, {"validator", ""}};
  test::write_file(base / "old" / "gone.bin.part", "01234");
  test::write_file(base / "old" / "gone.bin.part.meta", gone.dump());
  test::write_file(base / "old" / "lonely.bin.part.meta", gone.dump());
  test::write_file(plus(dest, ".chunks.part"), "stale");
  test::write_file(base / "notes.part", "the player's own");
  test::write_file(base / "save.part.meta", "not a sidecar");
  // What a kill in the middle of a sidecar write leaves, and a name of the
  // player's that only looks alike.
  test::write_file(base / "old" / "gone.bin.part.meta.0123456789abcdef.tmp", "{\"url\"");
  test::write_file(base / "save.part.meta.1234.tmp", "the player's own");
  test::write_file(root / "outside" / "far.bin.part", "x");
  test::write_file(root / "outside" / "far.bin.part.meta", gone.dump());
  std::error_code ec;
  fs::create_directory_symlink(root / "outside", base / "linked", ec);  // where links can be made

  // A cycle that fails (here: a file the server does not have) keeps them all.
  offer({{"data/big.bin", "/f/big.bin", content}, {"data/missing.bin", "/f/missing.bin", "m"}});
  EXPECT_EQ(cycle().update_state, UpdateState::failed);
  EXPECT_TRUE(test::exists(base / "old" / "gone.bin.part"));
  EXPECT_TRUE(test::exists(plus(dest, ".chunks.part")));
  EXPECT_TRUE(test::exists(base / "old" / "gone.bin.part.meta.0123456789abcdef.tmp"));

  offer({{"data/big.bin", "/f/big.bin", content}});
  EXPECT_EQ(cycle().status_text, "Kliento failai nerasti. Patikrinkite manifest.json.") << "all files good";
  EXPECT_EQ(test::list_files(base),
            (std::vector<std::string>{"data/big.bin", "notes.part", "placed_files.txt", "save.part.meta",
                                      "save.part.meta.1234.tmp"}));
  EXPECT_TRUE(test::exists(root / "outside" / "far.bin.part"));
  EXPECT_TRUE(test::exists(root / "outside" / "far.bin.part.meta"));
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// A server that answers the resumed request with 416 (the range is not
// satisfiable: its copy changed under the same name) starts the file over
// whole, in the same call.
TEST_F(ResumeTest, A416ToAResumedRequestStartsItOver) {
  server.get("/f/moved.bin", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 416;
      return;
    }
    res.set_content(content, "application/octet-stream");
  });
  ResumableFile f = file();
  f.url = server.url("/f/moved.bin");
  Json j = sidecar();
  j["url"] = f.url;
  keep(content.substr(0, kKept), j.dump());
  std::string err;
  EXPECT_TRUE(download_resumable(f, ResumeHooks{}, &err)) << err;
  EXPECT_EQ(test::read_file(dest), content);
  const auto r = server.requests_to("/f/moved.bin");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].header("Range"), "bytes=" + std::to_string(kKept) + "-");
  EXPECT_EQ(r[1].header_count("Range"), 0u);
  EXPECT_EQ(test::list_files(base), std::vector<std::string>{"data/big.bin"});
}

// A body without a length (chunked) that goes on and on is cut at the
// declared size: nothing longer is written, and the transfer fails.
TEST_F(ResumeTest, DeclaredSizeBoundsAnEndlessChunkedBody) {
  std::atomic<uint64_t> offered{0};
  server.get("/f/endless.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      // "Endless" as far as the download can tell: far past its declared size.
      if (offered.load() >= 64u * 1048576) {
        sink.done();
        return true;
      }
      const std::string block(65536, 'e');
      offered += block.size();
      return sink.write(block.data(), block.size());
    });
  });
  ResumableFile f = file();
  f.url = server.url("/f/endless.bin");
  std::string err;
  EXPECT_FALSE(download_resumable(f, ResumeHooks{}, &err));
  EXPECT_EQ(err, "Send/Receive failed");
  EXPECT_FALSE(test::exists(dest));
  EXPECT_EQ(test::list_files(base), std::vector<std::string>{}) << "nothing kept of a body too long";
  EXPECT_LT(offered.load(), 64u * 1048576) << "the transfer ended at the cap, not at the body's end";
}

}  // namespace
}  // namespace varnholt
