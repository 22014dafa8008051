#include <gtest/gtest.h>

#include <thread>

#include "lan/local_peer.h"

namespace varnholt {
namespace {

TEST(OnLink, Table) {
  const std::vector<InterfaceNetwork> home = {
      {"10.77.0.3", 24}, {"192.168.1.20", 28}, {"fd12:3456:789a:1::5", 64}, {"fe80:0:0:0:0:0:0:7", 64}};
  struct Case {
    const char* address;
    std::vector<InterfaceNetwork> networks;
    bool on_link;
  };
  const Case cases[] = {
      // IPv4 within and just outside the /24 and the /28.
      {"10.77.0.1", home, true},
      {"10.77.0.255", home, true},
      {"10.77.1.1", home, false},
      {"10.99.0.5", home, false},  // private, but behind a router
      {"192.168.1.16", home, true},
      {"192.168.1.31", home, true},
      {"192.168.1.32", home, false},
      {"192.168.1.15", home, false},
      // IPv4-mapped IPv6 is the IPv4 address.
      {"::ffff:10.77.0.9", home, true},
      {"::ffff:10.99.0.5", home, false},
      {"10.77.0.9", {{"::ffff:10.77.0.3", 24}}, true},
      // IPv6 within and outside the /64s; zones are ignored.
      {"fd12:3456:789a:1::abcd", home, true},
      {"fd12:3456:789a:2::5", home, false},
      {"fe80::1", home, true},
      {"fe80::1%eth0", home, true},
      {"fe80::1%", home, false},
      {"fe80:0:0:1::1", home, false},
      // One family never matches the other, even at /0.
      {"10.77.0.3", {{"::", 0}}, false},
      {"::ffff:10.77.0.3", {{"::", 0}}, false},
      {"fd00::1", {{"0.0.0.0", 0}}, false},
      // Prefix edges: /0 holds its whole family, /32 and /128 one address,
      // a prefix beyond the family's length nothing.
      {"203.0.113.9", {{"10.0.0.1", 0}}, true},
      {"10.0.0.1", {{"10.0.0.1", 32}}, true},
      {"10.0.0.2", {{"10.0.0.1", 32}}, false},
      {"10.0.0.1", {{"10.0.0.1", 33}}, false},
      {"10.0.0.129", {{"10.0.0.1", 25}}, false},
      {"10.0.0.127", {{"10.0.0.1", 25}}, true},
      {"11.0.0.1", {{"10.0.0.1", 7}}, true},
      {"12.0.0.1", {{"10.0.0.1", 7}}, false},
      {"2001:db8::1", {{"fd00::1", 0}}, true},
      {"fd00::1", {{"fd00::1", 128}}, true},
      {"fd00::2", {{"fd00::1", 128}}, false},
      {"fd00::1", {{"fd00::1", 129}}, false},
      {"fd00::1:8000", {{"fd00::1:0", 113}}, false},
      {"fd00::1:7fff", {{"fd00::1:0", 113}}, true},
      // Nothing known, or nothing that parses: not on-link.
      {"10.77.0.1", {}, false},
      {"10.77.0.1", {{"ten.77.0.0", 24}}, false},
      {"10.77.0", home, false},
      {"", home, false},
      {"localhost", home, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_on_link(c.address, c.networks), c.on_link) << c.address;
}

// A neighbour is in a local range and on-link; loopback is one even where
// the interface list leaves it out.
TEST(LocalPeer, RangeAndOnLink) {
  const std::vector<InterfaceNetwork> none;
  const std::vector<InterfaceNetwork> networks = {{"10.77.0.3", 24}, {"203.0.113.7", 24}, {"fd00:1::3", 64}};
  const struct {
    const char* address;
    const std::vector<InterfaceNetwork>& networks;
    bool local;
  } cases[] = {
      {"127.0.0.1", none, true},
      {"127.3.4.5", none, true},
      {"::1", none, true},
      {"::ffff:127.0.0.1", none, true},
      {"10.77.0.2", none, false},
      {"10.77.0.2", networks, true},
      {"::ffff:10.77.0.2", networks, true},
      {"10.99.0.5", networks, false},     // private, behind a router
      {"203.0.113.9", networks, false},   // on-link, but not a local range
      {"fd00:1::9", networks, true},
      {"fd00:2::9", networks, false},
      {"fe80::9%eth0", networks, false},  // no link-local network listed
      {"", networks, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_peer(c.address, c.networks), c.local) << c.address;
}

// This machine's own interface addresses are on-link with its interfaces.
TEST(LocalPeer, OwnInterfacesAreOnLink) {
  const std::vector<InterfaceNetwork> networks = list_interface_networks();
  ASSERT_FALSE(networks.empty());
  for (const InterfaceNetwork& n : networks) {
    EXPECT_TRUE(is_on_link(n.address, networks)) << n.address << "/" << n.prefix_length;
  }
}

// The interface list is shared by the server's, discovery's and the
// downloads' threads, and read again while they ask: every thread gets the
// answer the list gives.
TEST(LocalPeer, SharedListAcrossThreads) {
  std::vector<std::string> addresses = {"10.1.2.3", "192.168.77.1", "fd00:77::1"};
  for (const InterfaceNetwork& n : list_interface_networks()) addresses.push_back(n.address);
  const std::vector<InterfaceNetwork> networks = list_interface_networks();
  std::vector<bool> expected;
  for (const auto& a : addresses) expected.push_back(is_local_peer(a, networks));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (size_t k = 0; k < addresses.size(); ++k) wrong[t] += is_local_peer(addresses[k]) != expected[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace varnholt
