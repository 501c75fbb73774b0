// The engine's side of applying a network map: under the state lock it records the map, marks the
// connection up and lets reconcileNetMap (netmap.cpp) work out the changes, then saves a changed
// identity, starts a reconnect for a new address and writes the device's batch; the log lines are
// written once the lock is released.

#include "base/log.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "client/netmap.h"

namespace kavo::client {

void Engine::applyNetMap(const proto::NetMap& map, std::string body) {
  std::vector<Task> ended;         // joined once the lock is released
  std::vector<std::string> notes;  // logged once the lock is released
  {
    std::lock_guard lock(mu_);
    applyNetMapLocked(map, notes, ended);
    if (dev_) netmapBody_ = std::move(body);
  }
  for (const auto& note : notes) log::write(note);
}

bool Engine::sameNetMapAgain(const std::string& body) {
  std::lock_guard lock(mu_);
  if (!dev_ || !netmap_ || netmapBody_.empty() || body != netmapBody_) return false;
  state_ = kStateConnected;
  lastErr_.clear();
  return true;
}

Result<void> Engine::applyPolledNetMap(std::string body) {
  if (sameNetMapAgain(body)) return ok();
  std::optional<proto::NetMap> map;
  {
    std::lock_guard lock(mu_);
    if (dev_ && netmap_ && !netmapBody_.empty())
      map = decodeWithKnownPeers(body, netmapBody_, netmap_->Peers);
  }
  if (!map) {
    map.emplace();
    if (auto r = json::decodeInto(body, *map); !r) return r;
  }
  applyNetMap(*map, std::move(body));
  return ok();
}

void Engine::applyNetMapLocked(const proto::NetMap& map, std::vector<std::string>& notes,
                               std::vector<Task>& ended) {
  if (!dev_) return;
  // The server's offer of the authenticated relay form is taken from every map, even one that
  // changes nothing else: a restarted server offers a new relay session.
  if (bind_) bind_->relay()->offer(map.Self.ID, map.RelayAuth);
  // A map that differs from the last one only where reconciling does not look (this node's own
  // last-seen time moves on with every registration) leaves the table and the device as they are.
  const bool alike = netmap_ && reconcilesAlike(*netmap_, map);
  netmap_ = map;
  state_ = kStateConnected;
  lastErr_.clear();
  if (alike) return;
  NetMapChanges changes = reconcileNetMap(map, cfg_, paths_.peers(), now());
  notes = std::move(changes.notes);
  if (changes.identityChanged) {
    if (auto r = saveConfig(cfgPath_, cfg_); !r)
      notes.push_back(fmt::format("guardando la configuración: {}", r.error()));
  }
  if (changes.moved) {
    // disconnect() waits for the main loop, which may be our caller: reconnect from a task of its own.
    spawnLocked([this, token = cfg_.Token](std::stop_token stop) { reconnect(token, stop); }, ended);
  }

  // The device takes the configuration at once; what it sends because of it (handshakes,
  // keepalives) goes out from its own threads.
  if (changes.deviceConfig.empty()) return;
  if (auto r = dev_->IpcSet(changes.deviceConfig); !r)
    notes.push_back(fmt::format("wireguard: {}", r.error()));
}

}  // namespace kavo::client
