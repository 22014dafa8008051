#pragma once
// Which address ranges count as the local network. A neighbour must also be
// on one of this machine's own networks (local_peer.h).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// True for a numeric IPv4 or IPv6 address on this machine or its local
// network: loopback (127.0.0.0/8, ::1), the private IPv4 ranges (10/8,
// 172.16/12, 192.168/16), IPv4 link-local (169.254/16), IPv6 unique local
// (fc00::/7) and link-local (fe80::/10), and IPv4 addresses in these ranges
// written as IPv4-mapped IPv6 (::ffff:a.b.c.d). An IPv6 zone ("%eth0") is
// allowed after a link-local address only. Anything else, names included, is
// not local.
bool is_local_network_address(const std::string& text);

// A numeric address (no zone) as sixteen bytes; an IPv4 address, and an IPv6
// address in the IPv4-mapped form, as ::ffff:a.b.c.d with `ipv4` set.
struct NumericAddress {
  std::array<uint8_t, 16> bytes{};
  bool ipv4 = false;
};
std::optional<NumericAddress> parse_numeric_address(std::string_view text);

}  // namespace varnholt
