/*
 * Fetches one object from peers on the loopback address and checks both the reported outcome and
 * what is left on disk. An honest PeerServer holds the object under its SHA-256 digest, while two
 * FakePeers answer the same request with altered bytes. The servers stay up for the whole table of
 * cases, and all cases write to the same destination.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "lan/peer_server.h"
#include "lan/peer_source.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// A neighbour that answers every object request with the bytes it is given,
// Range included: an honest one with the object, a lying one with others.
class FakePeer {
 public:
  explicit FakePeer(std::string body) : body_(std::move(body)) {
    server_.Get(R"(/objects/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    // Binding first makes the port known before the thread starts. The wait for readiness keeps a
    // quick destructor from calling stop() before the listening loop runs, which could leave
    // join() waiting.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PeerSource, KeepsOnlyTheObjectsOwnBytes) {
  test::TempDir root;
  const std::string bytes(200 * 1024 + 3, 'v');
  const std::string digest = test::sha256_hex_of(bytes);
  test::write_file(root.path() / "held", bytes);
  VerifiedObjects held;
  ASSERT_TRUE(held.add(digest, root.path() / "held"));
  PeerServerOptions o;
  o.bind_address = "127.0.0.1";
  o.upload_bytes_per_second = 0;
  PeerServer honest(held, o);
  ASSERT_TRUE(honest.start());
  std::string lie = bytes;
  // The length stays right at 204803 bytes, so only the digest can expose this change. The other
  // liar sends 204802 bytes, which must count as unavailable instead of wrong_bytes.
  lie[1000] = 'x';
  FakePeer liar(lie), short_liar(bytes.substr(1));

  HttpOptions http;
  http.timeout_ms = 5000;
  const auto dest = root.path() / "fetched";
  struct Case {
    const char* what;
    std::string address;
    uint16_t port;
    std::string digest;
    PeerFetchResult::Outcome outcome;
  };
  using O = PeerFetchResult::Outcome;
  const Case cases[] = {
      {"honest peer", "127.0.0.1", static_cast<uint16_t>(honest.port()), digest, O::ok},
      {"a byte changed", "127.0.0.1", liar.port(), digest, O::wrong_bytes},
      {"another length", "127.0.0.1", short_liar.port(), digest, O::unavailable},
      {"object the peer does not hold", "127.0.0.1", static_cast<uint16_t>(honest.port()),
       test::sha256_hex_of("other"), O::unavailable},
      {"peer outside the local network (never contacted)", "192.0.2.1", 80, digest, O::unavailable},
      {"not a digest", "127.0.0.1", static_cast<uint16_t>(honest.port()), "../held", O::unavailable},
  };
  for (const auto& c : cases) {
    // Each case starts with a stale file, so a failed fetch must also remove what was there
    // before, and a good one must replace it.
    test::write_file(dest, "left from before");
    const PeerFetchResult r = fetch_from_peer(c.address, c.port, c.digest, bytes.size(), dest, http);
    EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.error;
    if (c.outcome == O::ok) {
      EXPECT_TRUE(test::read_file(dest) == bytes) << c.what;
      EXPECT_EQ(r.bytes, bytes.size()) << c.what;
    } else {
      EXPECT_FALSE(test::exists(dest)) << c.what << ": nothing wrong is left in place";
      EXPECT_FALSE(r.error.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace varnholt
