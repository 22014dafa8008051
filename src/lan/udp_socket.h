#pragma once
// The few datagram calls discovery needs, one file per platform: a socket
// bound to the discovery port that has joined the multicast group, sending
// with a hop limit of one so that nothing leaves the local link.
#include <cstdint>
#include <string>

namespace varnholt {

using UdpHandle = intptr_t;
constexpr UdpHandle kNoUdp = -1;

struct UdpEndpoint {
  std::string group;      // IPv4 multicast group, e.g. "239.255.77.31"
  uint16_t port = 0;      // the discovery port, shared by every launcher
  std::string interface_address;  // the interface's IPv4 address; "0.0.0.0" = the system's choice
};

// Opens, binds (shared with other launchers on this machine) and joins the
// group. kNoUdp, with a reason, when any step fails.
UdpHandle udp_open(const UdpEndpoint& at, std::string* error_out = nullptr);
bool udp_send(UdpHandle s, const UdpEndpoint& to, const std::string& bytes);
// Waits up to `timeout_ms` for one datagram. True with its bytes (at most
// `max_bytes`; a longer datagram is cut, and seen as too long by its size)
// and the sender's numeric address; false when none came.
bool udp_receive(UdpHandle s, int timeout_ms, size_t max_bytes, std::string& bytes, std::string& from);
void udp_close(UdpHandle s);

}  // namespace varnholt
