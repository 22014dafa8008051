#pragma once
// Which addresses count as neighbours: an address in a local range (see
// local_address.h) that also lies on one of the networks this machine's
// interfaces are on. A host in a private range behind a router is in another
// network and is neither heard, asked nor answered.
#include <string>
#include <vector>

#include "platform/local_networks.h"

namespace varnholt {

// True when the numeric `address` lies within one of `networks` (its first
// prefix_length bits equal the network address's). IPv4 is compared with
// IPv4 networks only, written plainly or IPv4-mapped; IPv6 with IPv6 ones. An
// IPv6 zone ("%eth0") is ignored. A network whose prefix is longer than its
// family allows, or whose address does not parse, holds nothing.
bool is_on_link(const std::string& address, const std::vector<InterfaceNetwork>& networks);

// True for loopback, and for an address in a local range that is on-link
// with `networks`.
bool is_local_peer(const std::string& address, const std::vector<InterfaceNetwork>& networks);
// The same with this machine's interfaces, read afresh at most every few
// seconds.
bool is_local_peer(const std::string& address);

}  // namespace varnholt
