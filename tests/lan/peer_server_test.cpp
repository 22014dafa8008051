/*
 * Runs the peer server on the loopback interface and talks to it over real HTTP, checking what it
 * hands out, what it refuses, and how it pauses, throttles and stops. The fixture writes one
 * object file and records it in the VerifiedObjects table under its digest; each fixture test then
 * starts its own PeerServer on that table. A request names a digest, the table leads to the file,
 * and the body is compared with the bytes kept in memory. The test of concurrent transfers waits
 * on the server's counters instead of sleeping for a fixed time. The last test uses the table
 * alone.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "lan/peer_server.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// Fills the string from a linear congruential generator with a fixed seed, so each run gets the
// same bytes. The unsigned arithmetic wraps at 32 bits by definition.
std::string object_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat in short cycles, and
    // repeating content could hide a range read from the wrong offset.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class PeerServerTest : public ::testing::Test {
 protected:
  // Members are initialized in the order declared, and later ones need earlier ones: digest hashes
  // bytes, and object_file is a path under root.
  test::TempDir root;
  VerifiedObjects objects;
  std::string bytes = object_bytes(300 * 1024 + 17);  // several blocks and a short last one
  std::string digest = test::sha256_hex_of(bytes);
  std::filesystem::path object_file = root.path() / "game" / "data.pak";

  void SetUp() override {
    test::write_file(object_file, bytes);
    // Lies beside the object but is not in the table. Its text is the marker that refused
    // responses are searched for.
    test::write_file(root.path() / "game" / "secret.txt", "not an object");
    ASSERT_TRUE(objects.add(digest, object_file));
  }

  // A rate of 0 leaves uploads unthrottled. No port is chosen here, so tests ask the started
  // server for it.
  PeerServerOptions loopback(int max_peers = 4, uint64_t rate = 0) {
    PeerServerOptions o;
    o.bind_address = "127.0.0.1";
    o.max_peers = max_peers;
    o.upload_bytes_per_second = rate;
    return o;
  }

  // Each call uses a client of its own. The result is false when no HTTP response arrived, so
  // callers assert it before reading the status; a 404 or 503 still counts as a response.
  static httplib::Result get(int port, const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(20, 0);
    return c.Get(path, headers);
  }
};

TEST_F(PeerServerTest, ServesAKnownObjectWholeAndByRange) {
  PeerServer server(objects, loopback());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_GT(server.port(), 0);

  auto whole = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300 KB of binary data.
  EXPECT_TRUE(whole->body == bytes) << "whole object, " << whole->body.size() << " bytes";

  struct Case {
    const char* range;
    size_t offset, length;
  };
  const size_t n = bytes.size();
  // Both ends of a range are included, so 65530-65545 is 16 bytes. With n = 307217,
  // "bytes=300000-" leaves 7217 bytes, and "bytes=-17" means the last 17, from offset 307200.
  const Case cases[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=10-19", 10, 10},
      {"bytes=65530-65545", 65530, 16},  // across a block edge
      {"bytes=300000-", 300000, n - 300000},
      {"bytes=-17", n - 17, 17},
  };
  for (const auto& c : cases) {
    auto part = get(server.port(), "/objects/" + digest, {{"Range", c.range}});
    ASSERT_TRUE(part) << c.range;
    EXPECT_EQ(part->status, 206) << c.range;
    EXPECT_TRUE(part->body == bytes.substr(c.offset, c.length)) << c.range;
    EXPECT_EQ(part->get_header_value("Content-Range"),
              "bytes " + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1) + "/" +
                  std::to_string(n))
        << c.range;
  }
  // The last byte has offset 307216, so a range that starts at n holds nothing.
  auto past_end = get(server.port(), "/objects/" + digest, {{"Range", "bytes=" + std::to_string(n) + "-"}});
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->status, 416);
  // A partial response counts only the bytes of its range and the 416 adds none: 307217 + 1 + 10 +
  // 16 + 7217 + 17 = 314478.
  EXPECT_EQ(server.bytes_served(), n + 1 + 10 + 16 + (n - 300000) + 17);

  auto listing = get(server.port(), "/objects");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, digest + "\n");
}

// Only a digest in the table opens a file: no other request reaches the file
// system, whatever it names.
TEST_F(PeerServerTest, RefusesUnknownDigestsAndEveryPath) {
  PeerServer server(objects, loopback());
  ASSERT_TRUE(server.start());
  // Lookup is case-sensitive: the same digest in upper case must not find the object.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string unknown = test::sha256_hex_of("something else");
  const std::string file = object_file.generic_string();
  // The first few are near misses of a valid digest. The others try to name files by path, plain,
  // percent-encoded or absolute, and some of those files do exist.
  const std::string paths[] = {
      "/objects/" + unknown,
      "/objects/" + upper,
      "/objects/" + digest.substr(1),
      "/objects/" + digest + "0",
      "/objects/" + digest + "/",
      "/objects/" + digest + "/../secret.txt",
      "/objects/../objects/" + digest,
      "/objects/%2e%2e/secret.txt",
      "/objects/..%2f..%2fsecret.txt",
      "/secret.txt",
      "/game/data.pak",
      "/data.pak",
      "/" + file,
      "/objects/" + file,
      "/../../../../etc/passwd",
      "/",
      "/objects/",
  };
  for (const auto& path : paths) {
    auto r = get(server.port(), path);
    ASSERT_TRUE(r) << path;
    EXPECT_GE(r->status, 400) << path;
    EXPECT_EQ(r->body.find("not an object"), std::string::npos) << path;
    EXPECT_TRUE(r->body != bytes) << path;
  }
  httplib::Client c("127.0.0.1", server.port());
  auto post = c.Post("/objects/" + digest, "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
  EXPECT_EQ(server.bytes_served(), 0u);

  // A file that changed after its check is no longer the object.
  test::write_file(object_file, bytes + "x");
  // The file is now one byte longer while its digest is still in the table. The answer must be 404
  // rather than bytes that no longer match the digest.
  auto changed = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 404);
}

TEST_F(PeerServerTest, RefusesPeersTheAddressRuleRefuses) {
  PeerServerOptions o = loopback();
  o.is_allowed_peer = [](const std::string&) { return false; };
  PeerServer server(objects, o);
  ASSERT_TRUE(server.start());
  // The empty string stands for the object's own path, which is only known at run time. Listing
  // and object must both be refused.
  for (const char* path : {"/objects", ""}) {
    auto r = get(server.port(), path[0] ? std::string(path) : "/objects/" + digest);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_TRUE(r->body.empty()) << path;
  }
  EXPECT_EQ(server.bytes_served(), 0u);
}

TEST_F(PeerServerTest, PausedWhileTheGameRuns) {
  PeerServer server(objects, loopback());
  ASSERT_TRUE(server.start());
  // Pausing keeps the port open: peers get a 503 instead of a failed connection, and serving
  // resumes without a restart.
  server.set_paused(true);
  auto r = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  server.set_paused(false);
  r = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// One transfer at a time: while a slow one runs, the next peer hears 503; once
// it has ended, the next is served. Stopping ends what is in progress.
TEST_F(PeerServerTest, CapsConcurrentPeersAndStops) {
  // At 32 KiB per second the 307217 bytes need over nine seconds, which keeps the only slot taken
  // while the second peer asks.
  PeerServer server(objects, loopback(1, 32 * 1024));
  ASSERT_TRUE(server.start());
  std::atomic<bool> give_up{false};
  std::atomic<size_t> received{0};
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(20, 0);
    c.Get("/objects/" + digest, [&](const char*, size_t n) {
      received += n;
      // Returning false makes the client abandon the download, so the slow peer leaves in the
      // middle of the body.
      return !give_up.load();
    });
  });
  ASSERT_TRUE(test::wait_until([&] { return server.active_transfers() == 1 && received.load() > 0; }));
  auto over = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_FALSE(over->get_header_value("Retry-After").empty());
  give_up = true;
  slow.join();
  // The server may notice the dropped connection after the client thread has ended. Asking before
  // the slot is free could still get a 503.
  ASSERT_TRUE(test::wait_until([&] { return server.active_transfers() == 0; }));
  // The rate changes on the running server, so the full download that follows need not take nine
  // seconds.
  server.set_upload_rate(0);
  auto next = get(server.port(), "/objects/" + digest);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(next->body == bytes);

  // A stop in the middle of a slow transfer returns, and nothing listens after.
  server.set_upload_rate(32 * 1024);
  std::thread cut([&] { get(server.port(), "/objects/" + digest); });
  ASSERT_TRUE(test::wait_until([&] { return server.active_transfers() == 1; }));
  // port() returns 0 once the server has stopped, so the number is saved for the last probe.
  const int port = server.port();
  server.stop();
  cut.join();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(get(port, "/objects"));
}

TEST(VerifiedObjectsTable, TakesOnlyDigestsAndRegularFiles) {
  test::TempDir root;
  test::write_file(root.path() / "f", "x");
  VerifiedObjects t;
  const std::string d = test::sha256_hex_of("x");
  // The file exists, so these two adds can only fail on the key: one is a path, the other is
  // upper-case hex.
  EXPECT_FALSE(t.add("../f", root.path() / "f"));
  EXPECT_FALSE(t.add(std::string(64, 'A'), root.path() / "f"));
  // Here the digest is well formed and the target is at fault, first a directory and then a
  // missing file.
  EXPECT_FALSE(t.add(d, root.path()));
  EXPECT_FALSE(t.add(d, root.path() / "missing"));
  // Refused adds leave the generation alone; it moves only when the table changes, and the removal
  // below counts as a change too.
  EXPECT_EQ(t.generation(), 0u);
  EXPECT_TRUE(t.add(d, root.path() / "f"));
  EXPECT_EQ(t.generation(), 1u);
  EXPECT_EQ(t.digests(), std::vector<std::string>{d});
  t.remove(d);
  EXPECT_FALSE(t.find(d));
  EXPECT_EQ(t.generation(), 2u);
}

}  // namespace
}  // namespace varnholt
