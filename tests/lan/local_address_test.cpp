#include <gtest/gtest.h>

#include "lan/local_address.h"

namespace varnholt {
namespace {

TEST(LocalAddress, Table) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      // IPv4: loopback, the private ranges and link-local, and their edges.
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"169.254.10.1", true},
      {"169.253.0.1", false},
      {"8.8.8.8", false},
      {"100.64.0.1", false},  // carrier-grade NAT: another network
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"11.0.0.1", false},
      // Malformed IPv4 is refused rather than guessed at.
      {"10.0.0", false},
      {"10.0.0.1.", false},
      {"010.0.0.1", false},
      {"10.0.0.256", false},
      {"10.0.0.-1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"", false},
      {"localhost", false},
      {"printer.local", false},
      // IPv6: loopback, unique local, link-local (with a zone), mapped IPv4.
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::", false},
      {"::2", false},
      {"fd12:3456:789a::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"FE80::ABCD:1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fe80::1%eth0", true},
      {"fe80::1%", false},
      {"fd00::1%eth0", false},  // a zone belongs to link-local addresses only
      {"2001:db8::1", false},
      {"2a00:1450:4001::200e", false},
      {"::ffff:192.168.0.5", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.0.5", false},  // not the mapped form
      {"64:ff9b::10.0.0.1", false},  // a translated address: another network
      // Malformed IPv6.
      {"fe80:::1", false},
      {"fe80::1::2", false},
      {"fd00:1:2:3:4:5:6:7:8", false},
      {"fd00:1:2:3:4:5:6", false},
      {"fd00::12345", false},
      {"fd00::g", false},
      {":fd00::1", false},
      {"fd00::1:", false},
      {"[::1]", false},
      {"::ffff:192.168.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_network_address(c.address), c.local) << c.address;
}

}  // namespace
}  // namespace varnholt
