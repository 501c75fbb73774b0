#include "coord/local_endpoints.h"

#include <algorithm>

#include "coord/join_rules.h"

namespace kavo::coord {

bool isLocalNetworkAddress(const net::Addr& addr) {
  static const net::Prefix kSharedAddressSpace(net::Addr::v4(100, 64, 0, 0), 10);
  return addr.is4() && (addr.isPrivate() || addr.isLinkLocal() || kSharedAddressSpace.contains(addr));
}

std::vector<std::string> plausibleLocalEndpoints(const std::vector<std::string>& reported,
                                                 std::span<const net::Addr> seenAt) {
  std::vector<std::string> kept;
  for (const auto& text : reported) {
    if (kept.size() == kMaxLocalEps) break;
    auto ep = net::AddrPort::parse(text);
    if (!ep || !ep->addr().is4() || ep->port() == 0) continue;
    const bool seen = std::find(seenAt.begin(), seenAt.end(), ep->addr()) != seenAt.end();
    if (seen || isLocalNetworkAddress(ep->addr())) kept.push_back(ep->toString());
  }
  return kept;
}

}  // namespace kavo::coord
