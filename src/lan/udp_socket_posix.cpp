/*
 * Sends and receives IPv4 multicast datagrams through POSIX sockets. The handle is the file
 * descriptor itself, made by udp_open, passed to the send and receive calls and given back to
 * udp_close. No state is kept between calls, so the caller owns the descriptor.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lan/udp_socket.h"

namespace varnholt {

namespace {

// Builds the text before closing, because close may overwrite errno. A negative `fd` means there
// is nothing to close.
UdpHandle fail(int fd, std::string* error_out, const char* step) {
  if (error_out) *error_out = std::string(step) + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return kNoUdp;
}

// Takes dotted IPv4 text only, so a host name fails; the result is in network byte order.
bool parse(const std::string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }

}  // namespace

UdpHandle udp_open(const UdpEndpoint& at, std::string* error_out) {
  in_addr group{}, iface{};
  if (!parse(at.group, group) || !IN_MULTICAST(ntohl(group.s_addr)) || !parse(at.interface_address, iface)) {
    if (error_out) *error_out = "bad group or interface address";
    return kNoUdp;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd, error_out, "socket");
  const int one = 1;
  // Loop makes datagrams sent here reach sockets on this machine too, so a launcher can receive
  // its own.
  const unsigned char ttl = 1, loop = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface = iface;
  // Must precede bind, or a second launcher on this machine would find the port in use.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(fd, error_out, "SO_REUSEADDR");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(fd, error_out, "bind");
  // Membership selects the interface datagrams are received on, IP_MULTICAST_IF the one they leave
  // by; both get `iface` so that the two directions use the same link.
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail(fd, error_out, "multicast group");
  }
  return fd;
}

bool udp_send(UdpHandle s, const UdpEndpoint& to, const std::string& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  if (!parse(to.group, a.sin_addr)) return false;
  const ssize_t n = ::sendto(static_cast<int>(s), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n == static_cast<ssize_t>(bytes.size());
}

bool udp_receive(UdpHandle s, int timeout_ms, size_t max_bytes, std::string& bytes, std::string& from) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A time-out (0) and a failed or interrupted poll (-1) both end here, so false can come before
  // `timeout_ms` has passed.
  if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
  // The spare byte reveals excess: with `max_bytes` 1200, a 1500-byte datagram comes back as 1201
  // bytes.
  bytes.resize(max_bytes + 1);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // MSG_DONTWAIT keeps the call from blocking past the time-out if the datagram poll announced is
  // gone. An empty datagram gives 0 and counts as received.
  const ssize_t n = ::recvfrom(static_cast<int>(s), bytes.data(), bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  from = text;
  return true;
}

void udp_close(UdpHandle s) {
  if (s != kNoUdp) ::close(static_cast<int>(s));
}

}  // namespace varnholt
