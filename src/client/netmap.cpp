#include "client/netmap.h"

#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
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

// Takes the map's name, network and address for this node into `self`.
void syncSelf(const proto::NetMap& map, Config& self, NetMapChanges& out) {
  if (!map.Self.Name.empty() && map.Self.Name != self.Name) {
    out.notes.push_back(fmt::format("nombre del equipo cambiado en el servidor: {} -> {}", quote(self.Name),
                                    quote(map.Self.Name)));
    self.Name = map.Self.Name;
    out.identityChanged = true;
  }
  if (!map.Network.empty() && map.Network != self.Network) {
    out.notes.push_back(fmt::format("nombre de la red cambiado en el servidor: {} -> {}", quote(self.Network),
                                    quote(map.Network)));
    self.Network = map.Network;
    out.identityChanged = true;
  }
  if (!map.Self.IP.empty() && map.Self.IP != self.IP) {
    out.notes.push_back(
        fmt::format("el servidor ha asignado una IP nueva: {} -> {} (se reconecta)", self.IP, map.Self.IP));
    self.IP = map.Self.IP;
    out.identityChanged = out.moved = true;
  }
}

// Brings the table in line with the map's peers; returns the device configuration for it.
std::string syncPeers(const proto::NetMap& map, std::map<uint32_t, peerState>& peers, Clock::TimePoint now) {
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
      fresh.appliedAt = now;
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
  return text;
}

}  // namespace

NetMapChanges reconcileNetMap(const proto::NetMap& map, Config& self, std::map<uint32_t, peerState>& peers,
                              Clock::TimePoint now) {
  NetMapChanges out;
  syncSelf(map, self, out);
  out.deviceConfig = syncPeers(map, peers, now);
  return out;
}

bool reconcilesAlike(const proto::NetMap& a, const proto::NetMap& b) {
  return a.Network == b.Network && a.Self.Name == b.Self.Name && a.Self.IP == b.Self.IP && a.Peers == b.Peers;
}

std::optional<proto::NetMap> decodeWithKnownPeers(std::string_view body, std::string_view lastBody,
                                                  const std::vector<proto::Peer>& lastPeers) {
  // A quote after a comma opens a string, never closes one (a closing quote is followed by one of
  // ",:]}"), so the first match is a key named "peers" with a list for its value. Cut there, the
  // head closed with "}" is a whole object only when that key is one of the map's own members;
  // one inside "self" leaves "self" open and the head fails to decode.
  constexpr std::string_view kPeersKey = ",\"peers\":[";
  const size_t at = body.find(kPeersKey), lastAt = lastBody.find(kPeersKey);
  if (at == std::string_view::npos || lastAt == std::string_view::npos ||
      body.substr(at) != lastBody.substr(lastAt))
    return std::nullopt;
  std::string head(body.substr(0, at));
  head += '}';
  proto::NetMap map;
  // Peers found in the head (a key that differs only in case) would make the shortcut unsure.
  if (!json::decodeInto(head, map) || !map.Peers.empty()) return std::nullopt;
  map.Peers = lastPeers;
  return map;
}

}  // namespace kavo::client
