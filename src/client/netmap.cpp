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

// This node's public key as the device writes keys, or "" without a usable private key.
std::string ownDeviceKey(const Config& self) {
  auto pub = pubFromPriv(self.PrivateKey);
  if (!pub) return {};
  auto hexKey = b64ToHex(*pub);
  return hexKey ? std::move(*hexKey) : std::string();
}

// The key of an entry as the device knows it, or none when the device could not take the entry:
// a key that does not decode, an address that is not one IPv4 address, or this node's own key
// (`ownKey`), which names no peer in the device.
std::optional<std::string> deviceKey(const proto::Peer& entry, std::string_view ownKey) {
  auto hexKey = b64ToHex(entry.PubKey);
  auto addr = net::Addr::parse(entry.IP);
  if (!hexKey || !addr || !addr->is4() || *hexKey == ownKey) return std::nullopt;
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
std::string syncPeers(const proto::NetMap& map, std::string_view ownKey, std::map<uint32_t, peerState>& peers,
                      Clock::TimePoint now) {
  // The device knows peers by key, the table by node id. A key that the table holds after this map
  // (a node that joined again under a new id keeps its key) is never removed, even when the id it
  // had goes. Of two entries with one id, the last one counts, as in the table.
  std::map<uint32_t, std::string> finalKeys;
  for (const auto& entry : map.Peers)
    if (auto key = deviceKey(entry, ownKey)) finalKeys[entry.ID] = std::move(*key);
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
    auto hexKey = deviceKey(entry, ownKey);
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

// A polled body is cut where its "peers" member starts. A quote after a comma opens a string,
// never closes one (a closing quote is followed by one of ",:]}"), so the first match is a key
// named "peers" with a list for its value, wherever it stands.
constexpr std::string_view kPeersKey = ",\"peers\":[";

// The part of a body before its "peers" member (`head`, without the comma), read as the map's own
// object still open: closed with "}" it is one whole object, with at least one member (so the
// comma follows a value) and no key that reads as "peers". None when the cut is inside another
// value, when the map ended before it (what follows the first value is never read), or when the
// head would add peers of its own.
std::optional<json::Value> openMapHead(std::string_view head) {
  std::string text(head);
  text += '}';
  auto object = json::parseObjectDocument(text);
  if (!object || object->empty()) return std::nullopt;
  for (const auto& [key, value] : object->items())
    if (equalFoldAscii(key, "peers")) return std::nullopt;
  return std::move(*object);
}

// Whether `tail`, which starts with the "[" of the peers list, is that list and then only the
// "}" that closes the map (and what follows the map, which no read looks at). Brackets inside
// texts do not count. Any other member after the list would be read over the head's.
bool peersCloseTheMap(std::string_view tail) {
  int depth = 0;
  bool inText = false;
  for (size_t i = 0; i < tail.size(); i++) {
    const char c = tail[i];
    if (inText) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      depth++;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      const size_t next = tail.find_first_not_of(" \t\r\n", i + 1);
      return next != std::string_view::npos && tail[next] == '}';
    }
  }
  return false;
}

}  // namespace

NetMapChanges reconcileNetMap(const proto::NetMap& map, Config& self, std::map<uint32_t, peerState>& peers,
                              Clock::TimePoint now) {
  NetMapChanges out;
  syncSelf(map, self, out);
  out.deviceConfig = syncPeers(map, ownDeviceKey(self), peers, now);
  return out;
}

bool reconcilesAlike(const proto::NetMap& a, const proto::NetMap& b) {
  return a.Network == b.Network && a.Self.Name == b.Self.Name && a.Self.IP == b.Self.IP && a.Peers == b.Peers;
}

std::optional<proto::NetMap> decodeWithKnownPeers(std::string_view body, std::string_view lastBody,
                                                  const std::vector<proto::Peer>& lastPeers) {
  const size_t at = body.find(kPeersKey), lastAt = lastBody.find(kPeersKey);
  if (at == std::string_view::npos || lastAt == std::string_view::npos) return std::nullopt;
  const std::string_view tail = body.substr(at);
  if (tail != lastBody.substr(lastAt) || !peersCloseTheMap(tail.substr(kPeersKey.size() - 1)))
    return std::nullopt;
  // Each head leaves its read in the same place, inside the map's object after a member, so the
  // same tail reads the same after either: the last peers, and nothing else.
  auto head = openMapHead(body.substr(0, at));
  if (!head || !openMapHead(lastBody.substr(0, lastAt))) return std::nullopt;
  proto::NetMap map;
  if (!json::fromValue(*head, map)) return std::nullopt;
  map.Peers = lastPeers;
  return map;
}

}  // namespace kavo::client
