// The engine's side of applying a network map: under the state lock it records the map, marks the
// connection up and lets reconcileNetMap (netmap.cpp) work out the changes and starts a reconnect
// for a new address; once the lock is released it saves a changed identity, writes the device's
// batch and logs, all under the write lock, so that two maps' writes never cross.

#include "base/log.h"
#include "client/broadcast.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "client/netmap.h"

namespace kavo::client {

void Engine::applyNetMap(const proto::NetMap& map, std::string body, std::string etag) {
  std::vector<Task> ended;  // joined once the locks are released
  std::lock_guard write(writeMu_);
  netMapWrites w;
  {
    std::lock_guard lock(mu_);
    w = applyNetMapLocked(map, ended);
    if (dev_) {
      netmapTag_ = body.empty() ? std::string() : std::move(etag);
      netmapBody_ = std::move(body);
    }
  }
  if (w.config) {
    if (auto r = saveConfig(cfgPath_, *w.config); !r)
      w.notes.push_back(fmt::format("guardando la configuración: {}", r.error()));
  }
  // The device takes the configuration at once; what it sends because of it (handshakes,
  // keepalives) goes out from its own threads.
  if (w.dev && !w.deviceConfig.empty()) {
    if (auto r = w.dev->IpcSet(w.deviceConfig); !r)
      w.notes.push_back(fmt::format("wireguard: {}", r.error()));
  }
  // After the peers, so that a new peer online in this map gets the broadcasts at once.
  if (w.dev && w.broadcast) w.dev->SetBroadcast(std::move(*w.broadcast));
  for (const auto& note : w.notes) log::write(note);
}

bool Engine::sameNetMapAgain(const std::string& body) {
  std::lock_guard lock(mu_);
  if (!dev_ || !netmap_ || netmapBody_.empty() || body != netmapBody_) return false;
  state_ = ConnState::connected;
  lastErr_.clear();
  return true;
}

std::string Engine::appliedNetMapTag() {
  std::lock_guard lock(mu_);
  return dev_ && netmap_ ? netmapTag_ : std::string();
}

void Engine::sameNetMapTagAgain(const std::string& etag) {
  std::lock_guard lock(mu_);
  if (!dev_ || !netmap_ || etag.empty() || etag != netmapTag_) return;  // another connection's map
  state_ = ConnState::connected;
  lastErr_.clear();
}

Result<void> Engine::applyPolledNetMap(std::string body, std::string etag) {
  if (sameNetMapAgain(body)) {
    std::lock_guard lock(mu_);
    if (dev_) netmapTag_ = std::move(etag);
    return ok();
  }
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
  applyNetMap(*map, std::move(body), std::move(etag));
  return ok();
}

Engine::netMapWrites Engine::applyNetMapLocked(const proto::NetMap& map, std::vector<Task>& ended) {
  if (!dev_) return {};
  // The server's offer of the authenticated relay form is taken from every map, even one that
  // changes nothing else: a restarted server offers a new relay session.
  if (bind_) bind_->relay()->offer(map.Self.ID, map.RelayAuth);
  // A map that differs from the last one only where reconciling does not look (this node's own
  // last-seen time moves on with every registration) leaves the table and the device as they are.
  const bool alike = netmap_ && reconcilesAlike(*netmap_, map);
  netmap_ = map;
  state_ = ConnState::connected;
  lastErr_.clear();
  if (alike) return {};
  NetMapChanges changes = reconcileNetMap(map, cfg_, paths_.peers(), now());
  netMapWrites w;
  w.notes = std::move(changes.notes);
  if (changes.identityChanged) w.config = cfg_;
  if (changes.moved) {
    // disconnect() waits for the main loop, which may be our caller: reconnect from a task of its own.
    spawnLocked([this, token = cfg_.Token](std::stop_token stop) { reconnect(token, stop); }, ended);
  }
  w.dev = dev_;
  w.deviceConfig = std::move(changes.deviceConfig);
  w.broadcast = broadcastSettings(net::Prefix::parse(map.Prefix).value_or(net::Prefix()), paths_.peers());
  return w;
}

}  // namespace kavo::client
