#include <gtest/gtest.h>

#include <httplib.h>

#include <random>

#include "lan/discovery.h"
#include "lan/lan_sharing.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// Announcers on this machine: the group on the loopback interface, a port of
// this run's own so that parallel runs do not hear each other.
class DiscoveryTest : public ::testing::Test {
 protected:
  test::TempDir root;
  DiscoveryOptions options;
  std::string digest = test::sha256_hex_of("object bytes");

  void SetUp() override {
    std::random_device rd;
    options.endpoint = {"239.255.77.31", static_cast<uint16_t>(40000 + rd() % 20000), "127.0.0.1"};
    options.poll_ms = 50;
    test::write_file(root.path() / "obj", "object bytes");
  }

  static const Announcement* heard(const Discovery& d, uint16_t port, std::vector<HeardPeer>& keep) {
    keep = d.peers();
    for (const auto& p : keep) {
      if (p.announcement.port == port) return &p.announcement;
    }
    return nullptr;
  }

  // Reads datagrams on `s` until `done` holds for one of them.
  static bool receive_until(UdpHandle s, const std::function<bool(const Announcement&)>& done) {
    std::string bytes, from;
    return test::wait_until([&] {
      Announcement a;
      return udp_receive(s, 50, kMaxAnnouncementBytes, bytes, from) && decode_announcement(bytes, a) && done(a);
    });
  }
};

TEST_F(DiscoveryTest, TwoAnnouncersHearEachOtherAndAnnounceChanges) {
  VerifiedObjects held_a, held_b;
  ASSERT_TRUE(held_a.add(digest, root.path() / "obj"));
  Discovery a(held_a, options), b(held_b, options);
  std::string error;
  ASSERT_TRUE(a.start("2.0", 1111, &error)) << error;
  ASSERT_TRUE(b.start("1.0", 2222, &error)) << error;
  std::vector<HeardPeer> keep;
  ASSERT_TRUE(test::wait_until([&] {
    const Announcement* of_a = heard(b, 1111, keep);
    return of_a && of_a->release == "2.0" && of_a->objects == std::vector<std::string>{digest};
  })) << "B hears A's objects";
  ASSERT_TRUE(test::wait_until([&] {
    const Announcement* of_b = heard(a, 2222, keep);
    return of_b && of_b->release == "1.0" && of_b->object_count == 0;
  })) << "A hears B";
  EXPECT_EQ(heard(a, 1111, keep), nullptr) << "its own announcement is not a neighbour";

  ASSERT_TRUE(held_b.add(digest, root.path() / "obj"));
  ASSERT_TRUE(test::wait_until([&] {
    const Announcement* of_b = heard(a, 2222, keep);
    return of_b && of_b->objects == std::vector<std::string>{digest};
  })) << "a change of the table is announced";
  b.stop();
  EXPECT_FALSE(b.running());
  EXPECT_TRUE(b.peers().empty());
}

TEST_F(DiscoveryTest, AnswersQueriesAndDropsWhatDoesNotDecode) {
  VerifiedObjects held;
  ASSERT_TRUE(held.add(digest, root.path() / "obj"));
  UdpHandle neighbour = udp_open(options.endpoint);
  ASSERT_NE(neighbour, kNoUdp);
  Discovery d(held, options);
  ASSERT_TRUE(d.start("2.0", 1111));
  ASSERT_TRUE(receive_until(neighbour, [](const Announcement& a) { return a.kind == Announcement::Kind::query; }))
      << "a query goes out when sharing starts";

  std::string query;
  Announcement q;
  q.kind = Announcement::Kind::query;
  ASSERT_TRUE(encode_announcement(q, query));
  const uint64_t sent_before = d.datagrams_sent();
  ASSERT_TRUE(udp_send(neighbour, options.endpoint, query));
  ASSERT_TRUE(test::wait_until([&] { return d.datagrams_sent() > sent_before; })) << "a query is answered";
  ASSERT_TRUE(receive_until(neighbour, [&](const Announcement& a) {
    return a.kind == Announcement::Kind::announce && a.port == 1111 && a.objects == std::vector<std::string>{digest};
  }));

  std::string good;
  ASSERT_TRUE(encode_announcement(make_announcement("1.0", 3333, {}), good));
  for (const std::string& bad : {std::string("junk\n"), good + std::string(kMaxAnnouncementBytes, 'x'),
                                 std::string("VARNHOLT-LAN/1 announce\nrelease 1.0\nport 4444\n")}) {
    ASSERT_TRUE(udp_send(neighbour, options.endpoint, bad));
  }
  ASSERT_TRUE(udp_send(neighbour, options.endpoint, good));
  std::vector<HeardPeer> keep;
  ASSERT_TRUE(test::wait_until([&] { return heard(d, 3333, keep) != nullptr; }));
  EXPECT_EQ(d.peers().size(), 1u) << "only the datagram that decodes is kept";
  udp_close(neighbour);
}

// Queries faster than the answer interval get no more answers: a stream of
// small queries cannot draw a stream of announcements.
TEST_F(DiscoveryTest, AnswersAtMostOncePerInterval) {
  VerifiedObjects held;
  options.min_answer_interval_ms = 600000;
  Discovery d(held, options);
  ASSERT_TRUE(d.start("2.0", 1111));
  // Its announcement, its query and the two repeats of it, and the answer to
  // its own first query heard back.
  ASSERT_TRUE(test::wait_until([&] { return d.datagrams_sent() == 5; }));
  UdpHandle neighbour = udp_open(options.endpoint);
  ASSERT_NE(neighbour, kNoUdp);
  std::string query, marker;
  Announcement q;
  q.kind = Announcement::Kind::query;
  ASSERT_TRUE(encode_announcement(q, query));
  ASSERT_TRUE(encode_announcement(make_announcement("1.0", 3333, {}), marker));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(udp_send(neighbour, options.endpoint, query));
  ASSERT_TRUE(udp_send(neighbour, options.endpoint, marker));
  // Datagrams are read in order: once the marker is heard, the queries were.
  std::vector<HeardPeer> keep;
  ASSERT_TRUE(test::wait_until([&] { return heard(d, 3333, keep) != nullptr; }));
  EXPECT_EQ(d.datagrams_sent(), 5u);
  udp_close(neighbour);
}

// Off, nothing listens and nothing is sent: the server's port closes, and a
// query gets an answer only from the launcher that shares.
TEST_F(DiscoveryTest, SharingOffHoldsNoSocketAndSendsNothing) {
  VerifiedObjects held;
  ASSERT_TRUE(held.add(digest, root.path() / "obj"));
  LanSharingOptions o;
  o.server.bind_address = "127.0.0.1";
  o.discovery = options;
  LanSharing off(held, o), on(held, o);
  ASSERT_TRUE(off.apply(false, "a-off"));
  EXPECT_FALSE(off.serving());
  EXPECT_EQ(off.server_port(), 0);
  EXPECT_FALSE(off.discovery().running());
  EXPECT_EQ(off.discovery().datagrams_sent(), 0u);

  UdpHandle neighbour = udp_open(options.endpoint);
  ASSERT_NE(neighbour, kNoUdp);
  ASSERT_TRUE(off.apply(true, "a-off"));
  ASSERT_TRUE(off.serving());
  const int port = off.server_port();
  ASSERT_TRUE(receive_until(neighbour, [&](const Announcement& a) { return a.release == "a-off" && a.port == port; }))
      << "on, it announces its server";
  ASSERT_TRUE(httplib::Client("127.0.0.1", port).Get("/objects"));

  ASSERT_TRUE(off.apply(false, "a-off"));
  EXPECT_FALSE(off.serving());
  EXPECT_FALSE(off.discovery().running());
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/objects")) << "nothing listens once it is off";
  const uint64_t sent_when_off = off.discovery().datagrams_sent();
  // What it sent while on is already queued here: read it away.
  for (std::string bytes, from; udp_receive(neighbour, 0, kMaxAnnouncementBytes, bytes, from);) {
  }
  ASSERT_TRUE(held.add(test::sha256_hex_of("x"), root.path() / "obj"));  // a change would be announced

  ASSERT_TRUE(on.apply(true, "b-on"));
  std::string query;
  Announcement q;
  q.kind = Announcement::Kind::query;
  ASSERT_TRUE(encode_announcement(q, query));
  bool heard_off = false;
  // Two rounds of query and answer: an answer of the one that is off to the
  // first would have come by the second.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(udp_send(neighbour, options.endpoint, query));
    ASSERT_TRUE(receive_until(neighbour, [&](const Announcement& a) {
      heard_off = heard_off || a.release == "a-off";
      return a.release == "b-on" && a.object_count == 2;
    }));
  }
  EXPECT_FALSE(heard_off);
  EXPECT_EQ(off.discovery().datagrams_sent(), sent_when_off);
  udp_close(neighbour);
}

}  // namespace
}  // namespace varnholt
