// The engine's status report: the device's counters are read without the state lock, then
// statusReport (status.cpp) builds the report from the state under it.

#include "client/engine.h"

namespace kavo::client {

Status Engine::Status() {
  std::shared_ptr<wgDevice> dev;
  {
    std::lock_guard lock(mu_);
    dev = dev_;
  }
  // The dump is taken without the state lock, so the counters may be a little older than the rest.
  std::unordered_map<std::string, wgPeer> counters;
  wg::BroadcastCounts broadcasts;
  if (dev) {
    if (auto dump = dev->IpcGet()) counters = parseIpc(*dump);
    broadcasts = dev->Broadcasts();
  }

  std::lock_guard lock(mu_);
  StatusInput in;
  in.state = state_;
  in.lastErr = lastErr_;
  in.server = cfg_.Server;
  in.network = cfg_.Network;
  in.name = cfg_.Name;
  in.ip = cfg_.IP;
  in.defaultServer = options_.defaultServer;
  in.publicEP = publicEP_;
  in.device = dev_ != nullptr;
  in.interface = actualIf_;
  in.warning = warn_;
  in.tunnelUp = fallback_.up();
  in.tunnelErr = fallback_.err();
  in.ackAt = lastAckLocked();
  in.now = now();
  in.broadcasts = broadcasts;
  return statusReport(in, paths_.peers(), counters);
}

}  // namespace kavo::client
