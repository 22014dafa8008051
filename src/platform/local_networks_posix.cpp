/*
 * Walks the getifaddrs list once and turns each IPv4 or IPv6 entry of an interface that is up into
 * its numeric text and a prefix length counted from the netmask. Entries of other families are
 * skipped, and a failed call gives an empty list.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "platform/local_networks.h"

namespace varnholt {

namespace {

unsigned count_prefix_bits(const unsigned char* mask, size_t bytes) {
  unsigned bits = 0;
  for (size_t i = 0; i < bytes; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (!(mask[i] >> b & 1)) return bits;
      ++bits;
    }
  }
  return bits;
}

}  // namespace

std::vector<InterfaceNetwork> list_interface_networks() {
  std::vector<InterfaceNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // The list may hold entries without an address or a netmask, and both are dereferenced below.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceNetwork n;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
      n.prefix_length = count_prefix_bits(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) continue;
      n.prefix_length = count_prefix_bits(m->sin6_addr.s6_addr, 16);
    } else {
      continue;
    }
    n.address = text;
    out.push_back(std::move(n));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace varnholt
