// This node's local endpoints, reported to the server so that peers on the same network can try
// them as direct paths.

#include "client/endpoints.h"

#include <algorithm>

namespace kavo::client {
namespace {

// Every virtual address lies here whatever the network's prefix, so the virtual interface's own
// address never becomes a candidate for peers.
const net::Prefix kVirtualRange(net::Addr::v4(10, 77, 0, 0), 16);

}  // namespace

std::vector<std::string> localEndpoints(const std::vector<net::Interface>& interfaces, uint16_t port) {
  std::vector<std::string> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& prefix : iface.addrs) {
      const net::Addr a = prefix.addr().unmap();
      if (!a.is4() || kVirtualRange.contains(a) || a.isLinkLocal()) continue;
      out.push_back(net::AddrPort(a, port).toString());
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxLocalEndpoints) out.resize(kMaxLocalEndpoints);
  return out;
}

}  // namespace kavo::client
