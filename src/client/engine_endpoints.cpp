// The engine's report of this node's local endpoints (localEndpoints, endpoints.cpp), sent after
// each successful map refresh whenever the list has changed.

#include "base/text.h"
#include "client/endpoints.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "net/ifaces.h"

namespace kavo::client {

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
