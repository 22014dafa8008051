/*
 * Asks GetAdaptersAddresses for adapters of both address families and copies each IPv4 or IPv6
 * unicast address of those that are up, with its on-link prefix length. The linked structures lie
 * in one byte buffer, so the texts are made while it still lives. A failed query gives an empty
 * list.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>

#include "platform/local_networks.h"

namespace varnholt {

namespace {

std::string address_text(const SOCKADDR* sa) {
  char text[48] = {};
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else {
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    // Two bytes make one group, high byte first: fe and 80 give fe80. Zero groups are written out,
    // not shortened to "::", so the longest text has 39 characters and fits.
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                  b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15]);
  }
  return text;
}

}  // namespace

std::vector<InterfaceNetwork> list_interface_networks() {
  std::vector<InterfaceNetwork> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // After an overflow, size holds what the system asked for, so the next attempt starts with
    // that much room.
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      out.push_back({address_text(sa), u->OnLinkPrefixLength});
    }
  }
  return out;
}

}  // namespace varnholt
