/*
 * Decides whether an address is a neighbour: it must be in a local range and, unless it is
 * loopback, share a network prefix with one of this machine's interfaces. The one-argument form
 * keeps a cached interface list behind a mutex and passes it to the two-argument form. Zones are
 * checked by the range test and then cut off before bytes are compared.
 */
#include "lan/local_peer.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "lan/local_address.h"

namespace varnholt {

namespace {

// The address part of "address%zone"; nothing when the zone is empty.
std::optional<NumericAddress> parse_without_zone(std::string_view text) {
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;
    text = text.substr(0, pct);
  }
  return parse_numeric_address(text);
}

bool same_prefix(const NumericAddress& a, const NumericAddress& network, unsigned prefix_length) {
  // IPv4 compares the last four bytes, IPv6 all sixteen.
  const size_t first = a.ipv4 ? 12 : 0;
  const unsigned max_bits = a.ipv4 ? 32 : 128;
  // The length check also keeps the loop below within the sixteen bytes.
  if (a.ipv4 != network.ipv4 || prefix_length > max_bits) return false;
  unsigned bits = prefix_length;
  for (size_t i = first; bits > 0; ++i) {
    const unsigned take = bits < 8 ? bits : 8;
    // A /20 takes 8, 8 and then 4 bits; for the last, 0xFF00 >> 4 is 0x0FF0, whose low byte 0xF0
    // keeps the upper four bits. A length of 0 compares nothing and matches the whole family.
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> take);
    if ((a.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool is_loopback(const NumericAddress& a) {
  if (a.ipv4) return a.bytes[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

// The interface list, read again once it is this old.
constexpr std::chrono::seconds kNetworksMaxAge{3};

}  // namespace

bool is_on_link(const std::string& address, const std::vector<InterfaceNetwork>& networks) {
  const auto a = parse_without_zone(address);
  if (!a) return false;
  for (const InterfaceNetwork& n : networks) {
    const auto network = parse_without_zone(n.address);
    if (network && same_prefix(*a, *network, n.prefix_length)) return true;
  }
  return false;
}

bool is_local_peer(const std::string& address, const std::vector<InterfaceNetwork>& networks) {
  // Sharing a prefix is not enough: a public address on an interface's own network is refused.
  if (!is_local_network_address(address)) return false;
  const auto a = parse_without_zone(address);
  return (a && is_loopback(*a)) || is_on_link(address, networks);
}

bool is_local_peer(const std::string& address) {
  // Loopback and addresses outside the local ranges are settled without the
  // interface list.
  if (!is_local_network_address(address)) return false;
  if (const auto a = parse_without_zone(address); a && is_loopback(*a)) return true;
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::vector<InterfaceNetwork> networks;
  static std::optional<Clock::time_point> read_at;
  // Held through the comparison as well, because another thread could otherwise replace the list
  // while it is being read.
  std::lock_guard<std::mutex> lock(mutex);
  const Clock::time_point now = Clock::now();
  if (!read_at || now - *read_at >= kNetworksMaxAge) {
    networks = list_interface_networks();
    read_at = now;
  }
  return is_local_peer(address, networks);
}

}  // namespace varnholt
