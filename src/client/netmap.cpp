// Applying a network map: record it, bring this node's own identity in line with the server's,
// and turn the differences between the map's peers and the peer table into one batch of device
// configuration text. New peers always start on the server relay; moving them to a direct path
// is the path maintenance's work.

#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "client/engine.h"
#include "net/addr.h"

namespace kavo::client {
namespace {

constexpr int kKeepaliveSeconds = 25;

std::string relayEndpoint(uint32_t id) {
  return fmt::format("relay:{}", id);
}

// The key of an entry as the device knows it, or none when the device could not take the entry:
// a key that does not decode, or an address that is not one IPv4 address.
std::optional<std::string> deviceKey(const proto::Peer& entry) {
  auto hexKey = b64ToHex(entry.PubKey);
  auto addr = net::Addr::parse(entry.IP);
  if (!hexKey || !addr || !addr->is4()) return std::nullopt;
  return std::move(*hexKey);
}

Bytes decodeDisco(const std::string& text) {
  if (text.empty()) return {};
  auto key = base64Decode(text);
  return key ? std::move(*key) : Bytes{};
}

}  // namespace

void Engine::applyNetMap(const proto::NetMap& map) {
  std::vector<Task> ended;         // joined once the lock is released
  std::vector<std::string> notes;  // logged once the lock is released
  {
    std::lock_guard lock(mu_);
    applyNetMapLocked(map, notes, ended);
  }
  for (const auto& note : notes) log::write(note);
}

void Engine::applyNetMapLocked(const proto::NetMap& map, std::vector<std::string>& notes,
                               std::vector<Task>& ended) {
  if (!dev_) return;
  netmap_ = map;
  state_ = kStateConnected;
  lastErr_.clear();
  if (syncSelfLocked(map, notes)) {
    // disconnect() waits for the main loop, which may be our caller: reconnect from a task of its own.
    spawnLocked([this, token = cfg_.Token](std::stop_token stop) { reconnect(token, stop); }, ended);
  }

  // The device knows peers by key, the table by node id. A key that the table holds after this map
  // (a node that joined again under a new id keeps its key) is never removed, even when the id it
  // had goes. Of two entries with one id, the last one counts, as in the table.
  std::map<uint32_t, std::string> finalKeys;
  for (const auto& entry : map.Peers)
    if (auto key = deviceKey(entry)) finalKeys[entry.ID] = std::move(*key);
  std::set<std::string> kept;
  for (const auto& [id, key] : finalKeys) kept.insert(key);
  std::string text;
  auto removeKey = [&](const std::string& key) {
    if (!kept.contains(key)) text += fmt::format("public_key={}\nremove=true\n", key);
  };

  std::set<uint32_t> seen;
  auto& peers = paths_.peers();
  for (const auto& entry : map.Peers) {
    // An entry the device cannot take is left out of it, and removed below if it was there; one
    // bad entry must not fail the batch and with it every peer after it.
    auto hexKey = deviceKey(entry);
    if (!hexKey) continue;
    seen.insert(entry.ID);

    auto it = peers.find(entry.ID);
    if (it != peers.end() && it->second.hexKey != *hexKey) {
      removeKey(it->second.hexKey);
      peers.erase(it);
      it = peers.end();
    }
    if (it == peers.end()) {
      peerState fresh;
      fresh.hexKey = *hexKey;
      fresh.applied = relayEndpoint(entry.ID);
      fresh.appliedAt = now();
      text += fmt::format(
          "public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\nendpoint={}\n"
          "persistent_keepalive_interval={}\n",
          *hexKey, entry.IP, fresh.applied, kKeepaliveSeconds);
      it = peers.emplace(entry.ID, std::move(fresh)).first;
    } else if (it->second.info.IP != entry.IP) {
      // The endpoint stays as path maintenance set it.
      text += fmt::format("public_key={}\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip={}/32\n",
                          *hexKey, entry.IP);
    }
    it->second.info = entry;
    it->second.disco = decodeDisco(entry.Disco);
  }

  for (auto it = peers.begin(); it != peers.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    removeKey(it->second.hexKey);
    it = peers.erase(it);
  }

  // The device takes the configuration at once; what it sends because of it (handshakes,
  // keepalives) goes out from its own threads.
  if (text.empty()) return;
  if (auto r = dev_->IpcSet(text); !r) notes.push_back(fmt::format("wireguard: {}", r.error()));
}

bool Engine::syncSelfLocked(const proto::NetMap& map, std::vector<std::string>& notes) {
  bool changed = false;
  if (!map.Self.Name.empty() && map.Self.Name != cfg_.Name) {
    notes.push_back(fmt::format("nombre del equipo cambiado en el portal: {} -> {}", quote(cfg_.Name),
                                quote(map.Self.Name)));
    cfg_.Name = map.Self.Name;
    changed = true;
  }
  if (!map.Network.empty() && map.Network != cfg_.Network) {
    notes.push_back(fmt::format("nombre de la red cambiado en el portal: {} -> {}", quote(cfg_.Network),
                                quote(map.Network)));
    cfg_.Network = map.Network;
    changed = true;
  }
  bool moved = false;
  if (!map.Self.IP.empty() && map.Self.IP != cfg_.IP) {
    notes.push_back(
        fmt::format("el servidor ha asignado una IP nueva: {} -> {} (se reconecta)", cfg_.IP, map.Self.IP));
    cfg_.IP = map.Self.IP;
    changed = moved = true;
  }
  if (changed) {
    if (auto r = saveConfig(cfgPath_, cfg_); !r)
      notes.push_back(fmt::format("guardando la configuración: {}", r.error()));
  }
  return moved;
}

}  // namespace kavo::client
