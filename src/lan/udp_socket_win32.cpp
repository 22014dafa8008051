/*
 * Sends and receives IPv4 multicast datagrams through Winsock. udp_open starts Winsock before it
 * makes a socket, and the other calls rely on that by taking the handle it returned. The handle is
 * the SOCKET value cast to a signed integer, which the caller keeps until udp_close.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "lan/udp_socket.h"

namespace varnholt {

namespace {

// Sockets cannot be made before WSAStartup. With call_once, threads opening at the same moment
// wait until the first has finished it.
void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

// Winsock reports errors through WSAGetLastError, not errno; it is read before closesocket can
// replace it.
UdpHandle fail(SOCKET s, std::string* error_out, const char* step) {
  if (error_out) *error_out = std::string(step) + ": error " + std::to_string(WSAGetLastError());
  if (s != INVALID_SOCKET) ::closesocket(s);
  return kNoUdp;
}

bool parse(const std::string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }

}  // namespace

UdpHandle udp_open(const UdpEndpoint& at, std::string* error_out) {
  startup_once();
  in_addr group{}, iface{};
  if (!parse(at.group, group) || (ntohl(group.s_addr) >> 28) != 0xE || !parse(at.interface_address, iface)) {
    if (error_out) *error_out = "bad group or interface address";
    return kNoUdp;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail(s, error_out, "socket");
  // Windows shares a port between sockets through SO_REUSEADDR as well.
  const BOOL yes = TRUE;
  // Winsock takes these two options as DWORD, where the POSIX file passes single bytes.
  const DWORD ttl = 1, loop = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface = iface;
  // Has to come before bind, which otherwise fails while another launcher holds the port.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return fail(s, error_out, "SO_REUSEADDR");
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(s, error_out, "bind");
  // The first two options tie receiving and sending to the same interface; the others limit the
  // hops to one and let launchers on this machine hear each other.
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&iface), sizeof iface) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop) != 0) {
    return fail(s, error_out, "multicast group");
  }
  // INVALID_SOCKET, which would turn into kNoUdp in this cast, was ruled out above.
  return static_cast<UdpHandle>(s);
}

bool udp_send(UdpHandle s, const UdpEndpoint& to, const std::string& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  if (!parse(to.group, a.sin_addr)) return false;
  const int n = ::sendto(static_cast<SOCKET>(s), bytes.data(), static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n == static_cast<int>(bytes.size());
}

bool udp_receive(UdpHandle s, int timeout_ms, size_t max_bytes, std::string& bytes, std::string& from) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  // Zero is a time-out and a negative result an error; the caller sees false for both.
  if (::WSAPoll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLRDNORM)) return false;
  // One byte more than allowed, so that a datagram of exactly `max_bytes` differs from a longer
  // one: with 512, a 512-byte datagram gives 512 and a 600-byte one 513.
  bytes.resize(max_bytes + 1);
  sockaddr_in a{};
  int len = sizeof a;
  const int n = ::recvfrom(static_cast<SOCKET>(s), bytes.data(), static_cast<int>(bytes.size()), 0,
                           reinterpret_cast<sockaddr*>(&a), &len);
  // A datagram longer than the buffer fails with WSAEMSGSIZE but fills it:
  // kept cut, so that its size shows it as too long.
  if (n < 0 && WSAGetLastError() != WSAEMSGSIZE) return false;
  // In the cut case `n` is -1 and says nothing about the length, so the full buffer size stands.
  bytes.resize(n < 0 ? bytes.size() : static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  from = text;
  return true;
}

void udp_close(UdpHandle s) {
  // Accepts kNoUdp, so the result of a failed open can be passed in.
  if (s != kNoUdp) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace varnholt
