// This node's local endpoints, reported to the server so that peers on the same network can try
// them as direct paths.

#include "client/endpoints.h"

#include <algorithm>

#include "base/text.h"
#include "client/engine.h"
#include "client/muxbind.h"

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

void Engine::reportEndpoints(const std::string& token, std::stop_token stop) {
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    bind = bind_;
  }
  if (!bind) return;
  auto interfaces = options_.interfaces ? options_.interfaces() : net::interfaces();
  proto::EndpointsRequest req;
  if (interfaces) req.LocalEndpoints = localEndpoints(*interfaces, bind->localPort());
  const std::string joined = join(req.LocalEndpoints, ",");
  {
    std::lock_guard lock(mu_);
    if (joined == reported_) return;  // also keeps an empty first list from being sent
  }
  // A failure leaves reported_ as it was, so the next map refresh tries again. `stop` is the main
  // loop's: a disconnect cuts the request short instead of waiting for it.
  if (!api<proto::EndpointsRequest, noRecord>("POST", "/api/endpoints", token, &req, nullptr, stop)) return;
  std::lock_guard lock(mu_);
  reported_ = joined;
}

}  // namespace kavo::client
