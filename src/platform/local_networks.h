#pragma once
// The networks this machine's interfaces are on: each interface address with
// the length of its network prefix, IPv4 and IPv6, as the system reports them.
#include <string>
#include <vector>

namespace varnholt {

struct InterfaceNetwork {
  std::string address;        // numeric, without a zone: "10.77.0.3", "fe80:0:0:0:0:0:0:1"
  unsigned prefix_length = 0; // 0..32 for IPv4, 0..128 for IPv6
};

// Every unicast address of every interface that is up, loopback included.
// Empty when the system cannot say (then nothing beyond loopback is on-link).
std::vector<InterfaceNetwork> list_interface_networks();

}  // namespace varnholt
