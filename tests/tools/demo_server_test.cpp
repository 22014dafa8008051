/*
 * Runs a real demo server on the loopback interface over a temporary content folder and checks it
 * from outside: through the launcher's HTTP helpers, through httplib where a test needs its own
 * headers, and through raw sockets where bytes, segments or connection lifetimes matter. Tests
 * built on the fixture set its options first and then start the server, because options changed
 * later reach only a newly built server. Several tests put the launcher backend in front of the
 * server and compare the installed files and the Lithuanian status text. URL normalisation, the
 * rate limiter and the worker pool are also tested directly, and one test updates from a published
 * tree served by nginx instead.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "demo_server/demo_server.h"
#include "demo_server/elastic_pool.h"
#include "net/http_client.h"
#include "net/sha256.h"
#include "support/helpers.h"
#include "support/nginx_posix.h"
#include "support/release_keys.h"


namespace varnholt {
namespace {

using nlohmann::json;
using tools::DemoServer;
using tools::DemoServerOptions;

// A small content folder: a client build with a nested file, one note.
void make_content(const std::filesystem::path& c) {
  // Three files lie under client, so a manifest built from this folder has three entries. The
  // non-ASCII name exercises UTF-8 paths and their percent-encoding in URLs, and its 70000 bytes
  // are what the range tests count against.
  test::write_file(c / "client" / "VarnholtClient.exe", "demo client");
  test::write_file(c / "client" / "game_bundle" / "index.html", "<html></html>");
  test::write_file(c / "client" / "data" / "maps" / "žemė.pak", std::string(70000, 'z'));
  test::write_file(c / "banners" / "b.png", "PNGDATA");
  test::write_file(c / "notes.json",
                   R"({"notes": [{"version": "v1", "title": "Pirmas", "banner": "b.png", "highlights": ["a"]}]})");
  // Sits beside client and banners, not in them, so a request can reach it only by climbing out of
  // the folder that /files/ serves.
  test::write_file(c / "outside.txt", "not to be served");
}

// Builds the content folder for each test and starts the server lazily: get() and post() call
// start() themselves, so a test that changes options must do so before its first request. Tests
// that need server->port() or server->base_url() first call start() directly.
class DemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_content(root / "content");
    options.content = root / "content";
    options.pbkdf2_iterations = 1000;  // keeps the suite fast; the server's default is 210000
    options.guards.workers = 16;       // as many threads as the tests need, not the default 512
  }
  // Starts the server with `options` on first use.
  void start() {
    // Returns early while a server object exists, even a stopped one. A test that wants new
    // options to count must call stop() and then server.reset() before the next start().
    if (server) return;
    server = std::make_unique<DemoServer>(options);
    std::string err;
    ASSERT_TRUE(server->start(&err)) << err;
  }
  void TearDown() override {
    // A test may already have stopped the server itself, so stop() has to bear a second call.
    if (server) server->stop();
  }
  HttpResult get(const std::string& path) {
    start();
    return http_get_string(server->base_url() + path, "", 5000);
  }
  HttpResult post(const std::string& path, const std::string& body) {
    start();
    return http_post_json(server->base_url() + path, body, "", 5000);
  }

  // Declared first and so destroyed last: the server object goes away before the folder that holds
  // its content and its account database.
  test::TempDir root;
  DemoServerOptions options;
  std::unique_ptr<DemoServer> server;
};

TEST_F(DemoServerTest, EndpointShapes) {
  HttpResult m = get("/api/launcher/manifest.json");
  ASSERT_TRUE(m.ok) << m.error;
  json doc = json::parse(m.body);
  EXPECT_EQ(doc["launcher_version"], "1.0.0");
  // The three files under client; the banner, the notes and outside.txt must not be listed.
  ASSERT_EQ(doc["files"].size(), 3u);
  for (const auto& f : doc["files"]) {
    const std::string path = f["path"];
    // The digest is recomputed from the file on disk, found by the manifest's path, which shows
    // that paths are relative to the client folder.
    EXPECT_EQ(f["sha256"], sha256_file_hex(root / "content" / "client" / path)) << path;
    const std::string url = f["url"];
    // rfind(prefix, 0) == 0 is a starts-with test: the search may match at position 0 only. The
    // same form is used throughout for URLs and status lines.
    EXPECT_EQ(url.rfind(server->base_url() + "/files/", 0), 0u) << url;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(http_get_bytes(url, bytes, 5000)) << url;
    EXPECT_EQ(bytes.size(), f["size"].get<size_t>()) << path;
  }

  json notes = json::parse(get("/api/launcher/patch-notes").body);
  ASSERT_EQ(notes["notes"].size(), 1u);
  EXPECT_EQ(notes["notes"][0]["banner_png_url"], server->base_url() + "/banners/b.png");
  EXPECT_EQ(get("/banners/b.png").body, "PNGDATA");

  json world = json::parse(get("/api/multiplayer/world").body);
  EXPECT_TRUE(world["online_count"].is_number_integer());
  EXPECT_TRUE(world["world_boss"]["alive"].is_boolean());
  EXPECT_EQ(world["players"].size(), world["online_count"].get<size_t>());
  EXPECT_TRUE(test::wait_until([&] { return get("/api/multiplayer/world").body != json(world).dump(); }))
      << "the world moves with the clock";
}

TEST_F(DemoServerTest, BadRequestsAreRefused) {
  // The climb is tried plainly and with its dots percent-encoded, since %2e%2e becomes .. once
  // decoded. Only the lack of success is checked, not a particular status.
  EXPECT_FALSE(get("/files/../outside.txt").ok);
  EXPECT_FALSE(get("/files/%2e%2e/outside.txt").ok);
  EXPECT_EQ(get("/files/nothing.bin").status, 404);
  // The three logins fail at different stages: text that is no JSON, JSON that is no object, and
  // an object without a password. The registration after them lacks the email.
  EXPECT_EQ(post("/api/auth/login", "{not json").status, 400);
  EXPECT_EQ(post("/api/auth/login", "[1,2]").status, 400);
  EXPECT_EQ(post("/api/auth/login", R"({"username": "a"})").status, 400);
  EXPECT_EQ(post("/api/auth/register", R"({"username": "abc", "password": "secret1"})").status, 400);
  // Blank text would also fail to parse, which gives 400 above, so 413 shows that the size is
  // checked before the content.
  EXPECT_EQ(post("/api/auth/login", std::string(200000, ' ')).status, 413);
  EXPECT_TRUE(get("/api/multiplayer/world").ok) << "still serving";
}

TEST_F(DemoServerTest, AccountRoundTripsKeepNoSecretInClear) {
  const std::string reg = R"({"email":"k@varnholt.lt","password":"Slaptas#123","username":"Kęstutis"})";
  HttpResult r = post("/api/auth/register", reg);
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  EXPECT_TRUE(a["ok"].get<bool>());
  const std::string token = a["token"];
  EXPECT_EQ(token.size(), 64u) << "256 random bits in hex";
  EXPECT_EQ(a["username"], "Kęstutis");
  // The same body a second time: the name is taken, so the answer is 409 and not a second account.
  EXPECT_EQ(post("/api/auth/register", reg).status, 409);
  // A wrong password and an unknown name give the same status, so the status does not tell whether
  // an account exists.
  EXPECT_EQ(post("/api/auth/login", R"({"password":"wrong-one","username":"Kęstutis"})").status, 401);
  EXPECT_EQ(post("/api/auth/login", R"({"password":"x","username":"nobody"})").status, 401);
  HttpResult l = post("/api/auth/login", R"({"password":"Slaptas#123","username":"Kęstutis"})");
  ASSERT_EQ(l.status, 200);
  const std::string token2 = json::parse(l.body)["token"];
  EXPECT_NE(token2, token);
  HttpResult g = post("/api/auth/guest", "{}");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(json::parse(g.body)["username"], "Guest");

  // Stopped but not reset: the object stays alive while its files are read. At least two database
  // files are expected below, and SQLite can remove its side files once the last connection
  // closes.
  server->stop();
  std::string db;
  int db_files = 0;
  for (const auto& rel : test::list_files(root / "content")) {
    // The prefix also matches the names SQLite derives from the database's own, such as
    // accounts.sqlite-wal, where new rows can sit before they reach the main file. Reading
    // accounts.sqlite alone could miss them.
    if (rel.rfind("accounts.sqlite", 0) != 0) continue;
    db += test::read_file(root / "content" / rel);
    ++db_files;
    struct stat st {};
    ASSERT_EQ(stat((root / "content" / rel).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel << " is readable by others";
  }
  EXPECT_GE(db_files, 2) << "the database and its journal";
  ASSERT_FALSE(db.empty());
  // SQLite stores text uncompressed, so a short value kept in clear would show up in a plain byte
  // search over the joined files.
  for (const std::string& secret : {std::string("Slaptas#123"), token, token2}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << "found in the database in the clear";
  }
}

TEST_F(DemoServerTest, UpdateCycleInstallsThenStaysQuietThenFollowsChanges) {
  start();
  BackendFolders f = test::folders_in(root.path());
  LauncherBackend b(server->base_url(), f, false);
  b.run_update_cycle(false);
  LauncherSnapshot s = b.get_snapshot();
  EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
  // The content folder has no release.json here, and 687 is the version shown in that case; the
  // signing test in publish_test.cpp sets 688 through that file.
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "maps" / "žemė.pak"), std::string(70000, 'z'));
  ASSERT_EQ(s.patch_notes.size(), 1u);
  EXPECT_EQ(b.take_pending_banners().size(), 1u);

  // Nothing has changed since the first cycle, so the status gains the suffix saying that all
  // files are up to date. The cycle after the edit below must lose it again, which tells a real
  // update from a quiet one.
  b.run_update_cycle(false);
  EXPECT_EQ(b.get_snapshot().status_text, "Paruošta žaisti · Engine v687 (visi failai naujausi)");

  // The content is edited under the running server, so the next manifest has to reflect the file
  // as it is now and not as it was at start.
  test::write_file(root / "content" / "client" / "game_bundle" / "index.html", "<html>v2</html>");
  b.run_update_cycle(false);
  EXPECT_EQ(b.get_snapshot().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "game_bundle" / "index.html"), "<html>v2</html>");

  std::string err;
  ASSERT_TRUE(b.login_guest(&err)) << err;
  EXPECT_EQ(b.get_settings().username, "Guest");
  // Registered through the HTTP helper and not through the launcher, so the login below works with
  // an account the launcher has not seen before. It also replaces the guest session in the
  // settings.
  ASSERT_EQ(post("/api/auth/register", R"({"email":"a@b.lt","password":"secret1","username":"Eglė"})").status, 200);
  ASSERT_TRUE(b.login_account("Eglė", "secret1", &err)) << err;
  EXPECT_EQ(b.get_settings().rsn, "Eglė");
  EXPECT_FALSE(b.get_settings().auth_token.empty());
}

// A large archive changed between two releases: the second cycle builds it
// from the installed copy and fetches only the changed chunks.
TEST_F(DemoServerTest, ChangedLargeFileIsFetchedByChunks) {
  // 6 MiB, above the 4 MiB from which a file gets a chunk index. The bytes come from a linear
  // congruential generator with a fixed seed, so each run has the same data. The top byte of each
  // state is taken because the low bits of such a generator repeat after short periods, and
  // repeating data would make chunks alike.
  std::string archive(6 << 20, '\0');
  uint32_t x = 12345;
  for (auto& c : archive) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  test::write_file(root / "content" / "client" / "data" / "world.pak", archive);
  start();
  BackendFolders f = test::folders_in(root.path());
  LauncherBackend b(server->base_url(), f, false);
  b.run_update_cycle(false);
  ASSERT_EQ(b.get_snapshot().update_state, UpdateState::ready) << b.get_snapshot().status_text;
  // Compared with == inside ASSERT_TRUE so that a mismatch does not print two archives of 6 MiB;
  // ASSERT_EQ would.
  ASSERT_TRUE(test::read_file(f.base_dir / "data" / "world.pak") == archive);

  json manifest = json::parse(get("/api/launcher/manifest.json").body);
  int with_index = 0;
  for (const auto& e : manifest["files"]) {
    if (!e.contains("chunks_url")) continue;
    ++with_index;
    EXPECT_EQ(e["path"], "data/world.pak") << "only files of 4 MiB or more get an index";
    const std::string url = e["chunks_url"];
    EXPECT_EQ(url.rfind(server->base_url() + "/chunks/", 0), 0u) << url;
    const HttpResult index = http_get_string(url, "", 5000);
    EXPECT_TRUE(index.ok) << url;
    // value() with a default turns a missing key into a failed comparison, where operator[] on a
    // const json has no defined result for it.
    EXPECT_EQ(e.value("chunks_sha256", ""), test::sha256_hex_of(index.body)) << "the manifest names the index";
    EXPECT_EQ(e.value("chunks_size", uint64_t{0}), index.body.size());
  }
  EXPECT_EQ(with_index, 1);

  // Inserts 15 bytes near the start, so everything after offset 1000 moves. Comparing old and new
  // data at equal offsets would find almost nothing in common, and the bound of a quarter below
  // would fail. The launcher has to recognise chunks that have moved.
  archive.insert(1000, "a new beginning");
  // A second change at offset 4194304, far from the first. XOR with a nonzero value is certain to
  // alter the byte.
  archive[4 << 20] ^= 0x55;
  test::write_file(root / "content" / "client" / "data" / "world.pak", archive);
  // The counter already holds the bytes of the first install, so only the difference belongs to
  // the second cycle.
  const uint64_t sent_before = server->client_bytes_sent();
  b.run_update_cycle(false);
  const LauncherSnapshot s = b.get_snapshot();
  EXPECT_EQ(server->client_bytes_sent() - sent_before, s.bytes_done) << "the server counts what the launcher counts";
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v687");
  EXPECT_TRUE(test::read_file(f.base_dir / "data" / "world.pak") == archive);
  // The archive now has 6291471 bytes, so fewer than 1572867 may be fetched. The lower bound after
  // it rules out a cycle that fetched nothing at all.
  EXPECT_LT(s.bytes_done, archive.size() / 4) << "only the changed chunks came over the network";
  EXPECT_GT(s.bytes_done, 0u);
}

// Range requests against a 70000-byte file: single ranges and a few ordered
// ones are served; the forms that make an answer many times the file (piles
// of overlapping ranges, thousands of ranges in one header), too many ranges,
// and ranges out of order are refused before any body is built.
TEST_F(DemoServerTest, RangeRequestsAreBounded) {
  start();
  // The start has 13 characters and each repeat adds 8, so the loop stops at 8005 characters with
  // 1000 ranges. Answered in full, that header of 8 KB would ask for 70 MB.
  std::string pile = "bytes=0-69999";
  while (pile.size() < 8000) pile += ",0-69999";
  // Nine one-byte ranges, 0-0, 10-10 and so on to 80-80, in order and without overlap, so that
  // only their number can be the reason for a refusal. Cutting at the last comma leaves eight,
  // which must be served: the limit lies between the two.
  std::string nine = "bytes=0-0";
  for (int i = 1; i < 9; ++i) nine += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  const std::string eight = nine.substr(0, nine.rfind(','));
  struct Case {
    std::string range;
    int status;
    size_t max_body;  // answers stay small
  };
  // Range ends are inclusive, so 0-99 and 99-149 share byte 99 and count as overlapping. 100- runs
  // to the end of the file and therefore covers 200-300. -10 means the last ten bytes, 69990 to
  // 69999, which puts it after 0-5 and makes that pair out of order.
  const Case cases[] = {
      {"bytes=10-19", 206, 10},
      {"bytes=69990-", 206, 10},
      {"bytes=-5", 206, 5},
      {eight, 206, 2000},  // multipart: eight parts with their headers
      {"bytes=0-9,20-29", 206, 400},
      {pile, 416, 200},
      {nine, 416, 200},
      {"bytes=20-29,0-9", 416, 200},
      {"bytes=0-99,50-149", 416, 200},
      {"bytes=0-99,99-149", 416, 200},
      {"bytes=100-,200-300", 416, 200},
      {"bytes=-10,0-5", 416, 200},
  };
  httplib::Client client("127.0.0.1", server->port());
  for (const Case& c : cases) {
    // The path is žemė.pak percent-encoded by hand: ž is C5 BE in UTF-8 and ė is C4 97.
    auto res = client.Get("/files/data/maps/%C5%BEem%C4%97.pak", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range.substr(0, 40);
    EXPECT_EQ(res->status, c.status) << c.range.substr(0, 40);
    EXPECT_LE(res->body.size(), c.max_body) << c.range.substr(0, 40);
  }
  // After the refusals a request without a Range header must still get the whole file, and the one
  // after it checks a range's bytes, where the table checks only status and size.
  auto whole = client.Get("/files/data/maps/%C5%BEem%C4%97.pak");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, std::string(70000, 'z'));
  auto part = client.Get("/files/data/maps/%C5%BEem%C4%97.pak", {{"Range", "bytes=69990-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, std::string(10, 'z'));
}

// A TCP connection to the server from `source` (any 127.x.y.z address).
struct RawClient {
  // -1 means not connected; send_text then returns false, so the tests' asserts on it also catch a
  // failed connect.
  int fd = -1;
  RawClient(int port, const char* source = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  // The object owns the descriptor, so it must not be copied: a copy would close the same
  // descriptor again. Tests pass it by reference or keep it in a unique_ptr.
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE would
  // end the whole test process. A partial write counts as a failure.
  bool send_text(const std::string& s) { return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads what has arrived within `ms`; false once the server has closed.
  bool read_some(std::string& got, int ms) {
    // A timeout returns true, meaning still open with nothing new, so callers poll until the
    // result is false to find the end of an answer. One call takes at most 4096 bytes; longer
    // answers need repeated calls.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
    return true;
  }
};

// Trickles a request's headers one byte at a time, well inside the per-read
// timeout, until the server closes the connection or `give_up` passes.
bool cut_off_while_trickling(RawClient& c, std::chrono::seconds give_up) {
  // There is no blank line at the end, so the request is never complete. Once these characters are
  // used up, the loop goes on adding the letter a to the value of X-Slow.
  const std::string head = "GET /api/multiplayer/world HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto end = std::chrono::steady_clock::now() + give_up;
  size_t i = 0;
  std::string got;
  while (std::chrono::steady_clock::now() < end) {
    if (!c.send_text(std::string(1, i < head.size() ? head[i] : 'a'))) return true;
    ++i;
    // The wait doubles as the pacing: while the server stays silent, about ten bytes go out per
    // second.
    if (!c.read_some(got, 100)) return true;
  }
  return false;
}

// Segments with data that have come in on a connection, as Linux counts them
// (the C library's copy of the record ends before that count).
uint32_t data_segments_in(int fd) {
  // getsockopt fills this as raw bytes, so the fields after base must follow the order and widths
  // of the kernel's own record; reordering them would read another counter.
  struct {
    tcp_info base;
    uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  } info{};
  socklen_t len = sizeof info;
  // The kernel sets len to the number of bytes it wrote. If its record ends before the last field
  // here, the count is not available and 0 is returned.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return 0;
  return info.data_segs_in;
}

// An answer is written in pieces; a small one reaches the client as one
// segment (one wake-up for a reader such as a proxy), a large one whole.
TEST_F(DemoServerTest, SmallAnswersGoOutInOneSegment) {
  start();
  // The request holds the request line and any special headers; Host, Connection: close and the
  // final blank line are added when it is sent. The large file has no segment limit and is checked
  // for size instead.
  struct Case {
    std::string request;
    const char* status;
    size_t min_size;
    uint32_t max_segments;  // 0 = any
  } cases[] = {
      {"GET /api/multiplayer/world HTTP/1.1\r\n", "HTTP/1.1 200", 200, 1},
      {"GET /api/health HTTP/1.1\r\n", "HTTP/1.1 200", 20, 1},
      {"GET /api/auth/session HTTP/1.1\r\nAuthorization: Bearer 00\r\n", "HTTP/1.1 401", 20, 1},
      {"GET /no/such/thing HTTP/1.1\r\n", "HTTP/1.1 404", 20, 1},
      {"GET /files/data/maps/%C5%BEem%C4%97.pak HTTP/1.1\r\n", "HTTP/1.1 200", 70000, 0},
  };
  for (const Case& c : cases) {
    RawClient raw(server->port());
    ASSERT_TRUE(raw.send_text(c.request + "Host: x\r\nConnection: close\r\n\r\n"));
    std::string answer;
    // Because of Connection: close the server ends the connection after the answer, so a false
    // from read_some marks the answer as complete.
    EXPECT_TRUE(test::wait_until([&] { return !raw.read_some(answer, 50); }, std::chrono::seconds(5))) << c.request;
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << answer.substr(0, 80);
    EXPECT_GE(answer.size(), c.min_size) << c.request;
    // The socket must still be open here, since the count belongs to the connection. Handshake and
    // closing segments carry no data and are not in it.
    if (c.max_segments > 0) {
      EXPECT_LE(data_segments_in(raw.fd), c.max_segments) << c.request;
    }
  }
}

// A client that waits for "100 Continue" before it sends the body gets it:
// what is gathered goes out before the server waits to read.
TEST_F(DemoServerTest, ContinueIsSentBeforeTheBodyIsAwaited) {
  start();
  const std::string body = R"({"username":"niekas","password":"slaptas1"})";
  RawClient raw(server->port());
  ASSERT_TRUE(raw.send_text("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(test::wait_until(
      [&] { return raw.read_some(got, 50) && got.find("\r\n\r\n") != std::string::npos; },
      std::chrono::seconds(5)))
      << got;
  // Compared for equality, not as a prefix: before the body is sent nothing but the interim answer
  // may arrive.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send_text(body));
  test::wait_until([&] { return !raw.read_some(got, 50); }, std::chrono::seconds(5));
  // The final answer is appended to the same string after the interim one. It is 401 because no
  // account of that name exists in this fresh database.
  EXPECT_NE(got.find("HTTP/1.1 401", 1), std::string::npos) << got;
}

TEST_F(DemoServerTest, RequestsThatTrickleInAreCutOffAtTheDeadline) {
  // Each byte restarts the per-read timeout, so only a limit on the whole request can end these
  // connections. The 8 seconds allowed below are also less than the 10 of the per-read timeout, so
  // that timeout cannot pass for the deadline.
  options.guards.request_read_limit = std::chrono::seconds(1);  // the per-read timeout stays 10 s
  options.guards.workers = 2;
  start();
  RawClient a(server->port()), b(server->port());
  // The second client runs at the same time so that both workers are occupied together; one after
  // the other would leave a worker free throughout.
  std::thread other([&] { EXPECT_TRUE(cut_off_while_trickling(b, std::chrono::seconds(8))); });
  EXPECT_TRUE(cut_off_while_trickling(a, std::chrono::seconds(8)));
  other.join();
  EXPECT_EQ(get("/api/multiplayer/world").status, 200) << "both workers free again";
}

TEST_F(DemoServerTest, OneAddressCannotHoldEveryWorker) {
  options.guards.request_read_limit = std::chrono::seconds(60);  // only the cap can help here
  options.guards.workers = 4;
  options.guards.max_connections_per_address = 2;
  start();
  // Held by pointer because a growing vector would copy the clients, and destroying the old copies
  // would close their descriptors.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    // Only the request line is sent, so an accepted connection keeps waiting for the rest of its
    // headers.
    ASSERT_TRUE(slow.back()->send_text("GET /api/multiplayer/world HTTP/1.1\r\n"));
  }
  std::vector<std::string> got(slow.size());
  std::vector<bool> closed(slow.size(), false);
  // Makes one pass over the clients and counts those closed with a 503. closed remembers earlier
  // results, so a refused client is counted in later passes too, and got gathers answers that
  // arrive in pieces.
  auto refused = [&] {
    int n = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!closed[i]) closed[i] = !slow[i]->read_some(got[i], 10);
      if (closed[i] && got[i].rfind("HTTP/1.1 503", 0) == 0) ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::wait_until([&] { return refused() == 4; }, std::chrono::seconds(10))) << refused();
  RawClient fresh(server->port(), "127.0.0.2");
  ASSERT_TRUE(fresh.send_text("GET /api/multiplayer/world HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer;
  test::wait_until([&] { return !fresh.read_some(answer, 50); }, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
}

TEST_F(DemoServerTest, UrlsComeFromThePublicUrlNeverFromTheRequest) {
  start();
  httplib::Client client("127.0.0.1", server->port());
  auto m = client.Get("/api/launcher/manifest.json", {{"Host", "cache-poison.example"}});
  ASSERT_TRUE(m);
  const json poisoned = json::parse(m->body);
  for (const auto& f : poisoned["files"]) {
    EXPECT_EQ(f["url"].get<std::string>().rfind(server->base_url() + "/files/", 0), 0u) << f["url"];
  }
  auto n = client.Get("/api/launcher/patch-notes", {{"Host", "cache-poison.example"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(json::parse(n->body)["notes"][0]["banner_png_url"], server->base_url() + "/banners/b.png");

  // Both steps are needed: start() does nothing while a server object exists, and the new
  // public_url counts only for a server built after it is set.
  server->stop();
  server.reset();
  // The trailing slash must not double up: the expected URLs have a single slash between game and
  // files.
  options.public_url = "https://updates.varnholt.test/game/";
  start();
  json doc = json::parse(get("/api/launcher/manifest.json").body);
  for (const auto& f : doc["files"]) {
    EXPECT_EQ(f["url"].get<std::string>().rfind("https://updates.varnholt.test/game/files/", 0), 0u) << f["url"];
  }
  EXPECT_EQ(json::parse(get("/api/launcher/patch-notes").body)["notes"][0]["banner_png_url"],
            "https://updates.varnholt.test/game/banners/b.png");
}

TEST(PublicUrl, OnlyPlainHttpBaseAddressesAreTaken) {
  struct Case {
    std::string in, out;  // out empty = refused
  };
  // Trailing slashes are dropped, however many there are. Refused are other schemes, a missing
  // scheme or host, user names, queries, fragments and spaces.
  const Case cases[] = {
      {"https://a.lt", "https://a.lt"},       {"http://127.0.0.1:8080/x//", "http://127.0.0.1:8080/x"},
      {"ftp://a.lt", ""},                     {"https://", ""},
      {"https:///path", ""},                  {"a.lt", ""},
      {"https://user@a.lt", ""},              {"https://a.lt/?q=1", ""},
      {"https://a.lt/#top", ""},              {"https://a .lt", ""},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(tools::normalize_public_url(c.in, out, &err), !c.out.empty()) << c.in;
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  // The same check guards start(): a public URL that cannot be used keeps the server from
  // starting, and the message quotes the value.
  test::TempDir root;
  DemoServerOptions o;
  o.content = root.path();
  o.public_url = "ftp://a.lt";
  DemoServer s(o);
  std::string err;
  EXPECT_FALSE(s.start(&err));
  EXPECT_NE(err.find("ftp://a.lt"), std::string::npos) << err;
}

// Behind a trusted proxy the client address comes from X-Real-IP only on
// connections from the proxy's own address: a process that reaches the
// server directly cannot pick its address by the header.
TEST_F(DemoServerTest, XRealIpIsTakenOnlyFromTheTrustedProxy) {
  const struct {
    const char* what;
    const char* proxy;
    const char* from;  // the connection's source address
    bool limited;      // whether attempts from many claimed addresses add up
  } cases[] = {
      {"direct request, another proxy", "127.0.0.2", "127.0.0.1", true},
      {"request from the proxy", "127.0.0.2", "127.0.0.2", false},
      {"no proxy configured", "", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (server) server->stop();
    server.reset();
    options.auth_attempts_per_minute = 3;
    options.trusted_proxy = c.proxy;
    start();
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
      httplib::Client client("127.0.0.1", server->port());
      client.set_interface(c.from);  // binds the connection's source address
      const httplib::Headers h = {{"X-Real-IP", "10.0.0." + std::to_string(i + 1)}};
      auto r = client.Post("/api/auth/login", h, R"({"password":"wrong-one","username":"nobody"})",
                           "application/json");
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      refused += r->status == 429 ? 1 : 0;
    }
    EXPECT_EQ(refused, c.limited ? 2 : 0);
  }
}

// Signing costs a private-key operation: the server signs each manifest once
// and serves that signature until the manifest changes (ECDSA signatures of
// one text differ from signing to signing, so a repeat shows).
TEST_F(DemoServerTest, EachManifestIsSignedOnce) {
  const auto key = root / "release_key.pem";
  test::write_file(key, test::kStudioKey.private_pem);
  options.sign_key = key;
  // Fetches the manifest anew on each call, so a signature is judged against the text the server
  // sends at that moment and not against an earlier copy.
  const auto verdict = [&](const std::string& sig) {
    SignedRelease release;
    return judge_release(test::anchor_trusting(test::kStudioKey), get("/api/launcher/manifest.json").body, &sig,
                         ReleaseFloor{}, std::chrono::system_clock::now(), release);
  };
  const HttpResult first = get("/api/launcher/manifest.json.sig");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(verdict(first.body), ReleaseVerdict::accepted);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/launcher/manifest.json.sig").body, first.body);

  // One more client file alters the manifest, so the signature kept for the old text no longer
  // fits and a new one has to be made.
  test::write_file(root / "content" / "client" / "new.txt", "a new file");
  const HttpResult changed = get("/api/launcher/manifest.json.sig");
  ASSERT_TRUE(changed.ok);
  EXPECT_NE(changed.body, first.body) << "a new manifest gets its own signature";
  EXPECT_EQ(verdict(changed.body), ReleaseVerdict::accepted);
  EXPECT_EQ(get("/api/launcher/manifest.json.sig").body, changed.body);
}

TEST_F(DemoServerTest, SignInsPerAddressAreRateLimited) {
  options.auth_attempts_per_minute = 3;
  options.trusted_proxy = "127.0.0.1";
  start();
  auto login = [&](const std::string& real_ip) {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers h;
    if (!real_ip.empty()) h.emplace("X-Real-IP", real_ip);
    return client.Post("/api/auth/login", h, R"({"password":"wrong-one","username":"nobody"})", "application/json");
  };
  for (int i = 0; i < 3; ++i) {
    auto r = login("10.0.0.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  auto limited = login("10.0.0.1");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  // The default of 0 makes a missing header fail the check.
  EXPECT_GE(std::stoi(limited->get_header_value("Retry-After", "0")), 1);
  EXPECT_EQ(json::parse(limited->body)["ok"], false);
  auto other = login("10.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401) << "another client behind the proxy has its own attempts";

  // The proxy's own address is a client like any other: the launcher shows
  // the server's message, and registration and guest sessions count too.
  BackendFolders f = test::folders_in(root.path());
  LauncherBackend b(server->base_url(), f, false);
  std::string err;
  // No such account exists in this test, so the first three attempts fail with the wrong name or
  // password message and use up the allowance of 127.0.0.1. The guest sign-in, the next login and
  // the registration must then be refused. At three a minute one attempt returns after 20 seconds,
  // so these steps rely on finishing sooner.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.login_account("Eglė", "secret1", &err));
  EXPECT_EQ(err, "Neteisingas vardas arba slaptažodis");
  EXPECT_FALSE(b.login_guest(&err));
  EXPECT_FALSE(b.login_account("Eglė", "secret1", &err));
  EXPECT_EQ(err, "Per daug bandymų, pabandykite po minutės");
  EXPECT_EQ(post("/api/auth/register", R"({"email":"a@b.lt","password":"secret1","username":"Eglė"})").status, 429);
}

TEST(RateLimiter, RefillsAtTheLimitAndForgetsFullBuckets) {
  // Times are passed in, so the test moves the clock without sleeping. All six attempts go at t0.
  // After 9 s less than one is back, after 11 s one is back and used, and at 12 s only about 0.2
  // has gathered.
  tools::RateLimiter limiter(6);  // one attempt back every 10 s
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_FALSE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("b", t0));
  EXPECT_EQ(limiter.retry_after("a", t0), 10);
  EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::seconds(9)));
  EXPECT_TRUE(limiter.allow("a", t0 + std::chrono::seconds(11)));
  EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::seconds(12)));
  // Five minutes would restore 30 attempts, far more than a full bucket of 6. A full bucket says
  // the same as no bucket, so dropping a and b changes no answer and keeps the table small.
  EXPECT_TRUE(limiter.allow("c", t0 + std::chrono::minutes(5)));
  EXPECT_EQ(limiter.tracked(), 1u) << "a and b are full again and dropped";
  // A limit of 0 lets the attempt through, so it does not mean that everything is refused.
  EXPECT_TRUE(tools::RateLimiter(0).allow("a", t0));
}

TEST(PublishedRelease, UpdateCycleAgainstNginx) {
  test::TempDir root;
  make_content(root / "content");
  const auto site = root / "site";
  // Started before publishing because the tool writes absolute URLs and the address is known only
  // once nginx is up.
  test::NginxSite nginx(root / "nginx", site);
  ASSERT_TRUE(nginx.up()) << nginx.error_log();
  const std::string base = nginx.base();
  // No signing key is passed and the launcher gets no trust anchor, so this covers the unsigned
  // way. The base URL is given with a trailing slash, and the banner URL checked at the end must
  // still have a single one.
  ASSERT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL,
                               {"--client", (root / "content" / "client").string(), "--base-url", base + "/", "--out",
                                site.string(), "--notes", (root / "content" / "notes.json").string(), "--banners",
                                (root / "content" / "banners").string(), "--asset-version", "690"},
                               root.path()),
            0);
  BackendFolders f = test::folders_in(root.path());
  LauncherBackend b(base, f, false);
  b.run_update_cycle(false);
  LauncherSnapshot s = b.get_snapshot();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v690");
  EXPECT_TRUE(s.game_ready);
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "maps" / "žemė.pak"), std::string(70000, 'z'));
  ASSERT_EQ(s.patch_notes.size(), 1u);
  EXPECT_EQ(s.patch_notes[0].banner_url, base + "/banners/b.png");
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// The workers grow with the jobs up to the cap, jobs beyond them wait in the
// bounded queue, and once the work is gone the pool shrinks to what it keeps.
TEST(ElasticPool, GrowsToTheCapQueuesThenShrinks) {
  // At most four threads, two waiting jobs, an idle time of 100 ms and one thread kept.
  tools::ElasticPool pool(4, 2, std::chrono::milliseconds(100), 1);
  std::mutex gate;
  // The test holds the gate, so a job that has started blocks on it and keeps its worker busy.
  // That makes the counts below exact: of six jobs four occupy the workers and two wait, and the
  // seventh is refused.
  std::unique_lock<std::mutex> held(gate);
  std::atomic<int> ran{0};
  auto job = [&] {
    std::lock_guard<std::mutex> pass(gate);
    ++ran;
  };
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(pool.enqueue(job)) << i;
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_FALSE(pool.enqueue(job)) << "four running and two queued is all it takes";
  held.unlock();
  ASSERT_TRUE(test::wait_until([&] { return ran == 6; }));
  // Three of the four workers have to end after their idle time; the fourth stays and takes the
  // next job without a new thread.
  EXPECT_TRUE(test::wait_until([&] { return pool.threads() == 1; })) << "idle workers end";
  EXPECT_TRUE(pool.enqueue(job));
  ASSERT_TRUE(test::wait_until([&] { return ran == 7; }));
  EXPECT_EQ(pool.threads(), 1u) << "the kept worker took it";
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.enqueue(job));
}

}  // namespace
}  // namespace varnholt
