#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>

#include "net/errors.h"
#include "net/ifaces.h"
#include "net/sockaddr.h"

namespace kavo::net {
namespace {

// The number of leading one bits of a netmask given in the address's family; a missing mask
// counts as a host route.
int prefixLength(const sockaddr* mask, int family) {
  const uint8_t* bytes;
  int size;
  if (family == AF_INET) {
    if (!mask) return 32;
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    if (!mask) return 128;
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (int i = 0; i < size && bytes[i] == 0xff; i++) bits += 8;
  if (bits < size * 8)
    for (uint8_t bit = 0x80; bit && (bytes[bits / 8] & bit); bit >>= 1) bits++;
  return bits;
}

}  // namespace

Result<std::vector<Interface>> interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return osError("leyendo las interfaces de red", errno);
  std::vector<Interface> out;
  // getifaddrs gives one entry per (interface, address); fold them per name, first seen first.
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == ifa->ifa_name; });
    if (it == out.end()) {
      Interface i;
      i.name = ifa->ifa_name;
      i.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
      i.up = ifa->ifa_flags & IFF_UP;
      i.loopback = ifa->ifa_flags & IFF_LOOPBACK;
      i.pointToPoint = ifa->ifa_flags & IFF_POINTOPOINT;
      i.running = ifa->ifa_flags & IFF_RUNNING;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    if (!ifa->ifa_addr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
      continue;
    int family = ifa->ifa_addr->sa_family;
    Prefix p(fromSockaddr(ifa->ifa_addr).addr(), prefixLength(ifa->ifa_netmask, family));
    if (p.valid()) it->addrs.push_back(p);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kavo::net
