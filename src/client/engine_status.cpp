// What the panel reads of the engine: the status report (the device's counters are read without
// the state lock, then statusReport, status.cpp, builds the report from the state under it) and
// the device's dump for the standard tools (forStandardTools, device_dump.cpp).

#include "client/device_dump.h"
#include "client/engine.h"
#include "client/muxbind.h"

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

Result<std::string> Engine::DeviceDump() {
  std::shared_ptr<wgDevice> dev;
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    dev = dev_;
    bind = bind_;
  }
  if (!dev) return Error("no hay dispositivo WireGuard: el equipo no está conectado");
  auto dump = dev->IpcGet();
  if (!dump) return dump.error();
  auto server = bind ? bind->server() : nullptr;
  return forStandardTools(*dump, server ? server->toString() : std::string());
}

}  // namespace kavo::client
