#include "registry.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/bcrypt.h"
#include "crypto/crypto.h"
#include "state_file.h"

namespace kavo::coord {
namespace {

constexpr const char* kPrefix = "10.77.0.0/16";
constexpr uint32_t kPrefixBase = 10u << 24 | 77u << 16;
constexpr uint32_t kLastHost = 0xFFFE;  // 10.77.255.254
constexpr auto kOnlineFor = std::chrono::seconds(30);
constexpr size_t kMaxLocalEps = 16;

// The state file: what survives a restart. Registrations and tunnels do not.
struct StoredNode {
  uint32_t ID = 0;
  std::string Name, OS, IP, PubKey, TokenDigest;
  uint32_t Host = 0;
  std::vector<std::string> LocalEPs;

  template <class F>
  void fields(F& f) {
    f("id", ID);
    f("name", Name);
    f("os", OS);
    f("ip", IP);
    f("host", Host);
    f("pubkey", PubKey);
    f("token_digest", TokenDigest);
    f("local_eps", LocalEPs, json::omitEmpty);
  }
};

struct StoredNetwork {
  std::string Name, PasswordHash, DiscoKey;
  std::vector<StoredNode> Nodes;

  template <class F>
  void fields(F& f) {
    f("name", Name);
    f("password_hash", PasswordHash);
    f("disco_key", DiscoKey);
    f("nodes", Nodes);
  }
};

struct StoredState {
  uint32_t NextID = 1;
  std::vector<StoredNetwork> Networks;

  template <class F>
  void fields(F& f) {
    f("next_id", NextID);
    f("networks", Networks);
  }
};

Error unauthorized() {
  return apiError(401, "token desconocido o revocado");
}

template <size_t N>
Result<std::array<uint8_t, N>> randomArray() {
  std::array<uint8_t, N> out;
  if (auto r = crypto::randomBytes(out); !r) return r.error();
  return out;
}

// Host 258 is 0x0102 and gives 10.77.1.2. A host above 0xFFFF would spill into the prefix bits;
// load() refuses such a record.
std::string ipOf(uint32_t host) {
  return net::Addr::v4(kPrefixBase | host).toString();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error apiError(int code, std::string message) {
  return Error::withDetail(HttpStatus{code}, std::move(message));
}

// The key is fixed so that a token gives the same digest in each run. Changing it would leave the
// digests in existing databases unmatched, and their nodes would get a 401.
std::string tokenDigest(const NodeToken& token) {
  static constexpr std::string_view kKey = "kavo-coord token";
  return hexEncode(crypto::hmacSha256(asBytes(kKey), token));
}

Registry::Registry(RegistryOptions options, Clock& clock) : options_(std::move(options)), clock_(clock) {}

Result<void> Registry::load() {
  if (options_.statePath.empty()) return ok();
  auto text = readStateFile(options_.statePath);
  if (!text) return text.error();
  if (!*text) return ok();
  auto state = json::decode<StoredState>(**text);
  if (!state) return errorf("estado {} no válido: {}", options_.statePath, state.error());

  std::lock_guard lock(mu_);
  nextId_ = state->NextID;
  for (auto& sn : state->Networks) {
    const std::string key = toLowerAscii(sn.Name);
    Network& net = networks_[key];
    net = {sn.Name, sn.PasswordHash, sn.DiscoKey, {}};
    for (auto& n : sn.Nodes) {
      if (n.ID == 0 || n.Host == 0 || n.Host > kLastHost || nodes_.contains(n.ID))
        return errorf("estado {} no válido: nodo {}", options_.statePath, n.ID);
      Node node;
      node.id = n.ID;
      node.network = key;
      node.name = n.Name;
      node.os = n.OS;
      node.ip = ipOf(n.Host);
      node.host = n.Host;
      node.pubKey = n.PubKey;
      node.tokenDigest = n.TokenDigest;
      node.localEps = n.LocalEPs;
      byToken_[node.tokenDigest] = node.id;
      net.nodes.push_back(node.id);
      nextId_ = std::max(nextId_, node.id + 1);
      nodes_[node.id] = std::move(node);
    }
  }
  ++tokenGen_;
  return ok();
}

std::string Registry::snapshot() {
  std::lock_guard lock(mu_);
  StoredState state;
  state.NextID = nextId_;
  for (const auto& [key, net] : networks_) {
    StoredNetwork sn{net.name, net.passwordHash, net.discoKey, {}};
    for (uint32_t id : net.nodes) {
      const Node& n = nodes_.at(id);
      sn.Nodes.push_back({n.id, n.name, n.os, n.ip, n.pubKey, n.tokenDigest, n.host, n.localEps});
    }
    state.Networks.push_back(std::move(sn));
  }
  return json::encode(state, json::Style::indented);
}

Result<void> Registry::save() {
  if (options_.statePath.empty()) return ok();
  std::lock_guard order(saveMu_);
  auto r = writeStateFile(options_.statePath, snapshot());
  if (!r) return apiError(500, r.error().message());
  return ok();
}

Result<proto::JoinResponse> Registry::join(const proto::JoinRequest& request) {
  const std::string name = trim(request.Network);
  if (name.empty()) return apiError(400, "falta el nombre de la red");
  auto pub = base64Decode(request.PubKey);
  if (!pub || pub->size() != 32) return apiError(400, "clave pública no válida");
  const std::string key = toLowerAscii(name);

  if (request.Create) {
    if (request.Password.empty()) return apiError(400, "falta la contraseña de la red");
    auto hash = crypto::bcryptHash(request.Password, options_.bcryptCost);
    auto disco = randomArray<32>();
    if (!hash || !disco) return apiError(500, "no se puede crear la red");
    {
      std::lock_guard lock(mu_);
      if (networks_.contains(key)) return apiError(409, fmt::format("la red «{}» ya existe", name));
      networks_[key] = {name, *hash, base64Encode(*disco), {}};
    }
  } else {
    std::string hash;
    {
      std::lock_guard lock(mu_);
      auto it = networks_.find(key);
      if (it == networks_.end()) return apiError(404, fmt::format("la red «{}» no existe", name));
      hash = it->second.passwordHash;
    }
    if (!crypto::bcryptVerify(request.Password, hash))
      return apiError(403, "contraseña de la red incorrecta");
  }
  auto answer = addNode(request, key);
  if (!answer) return answer;
  if (auto r = save(); !r) return r.error();
  return answer;
}

Result<proto::JoinResponse> Registry::addNode(const proto::JoinRequest& request, const std::string& key) {
  auto token = randomArray<16>();
  if (!token) return apiError(500, "no se puede crear el token");

  std::lock_guard lock(mu_);
  auto it = networks_.find(key);
  if (it == networks_.end()) return apiError(404, "la red ya no existe");
  Network& net = it->second;

  // A node that joins again with the same key keeps its id and address; its old token dies.
  Node* existing = nullptr;
  std::set<uint32_t> usedHosts;
  for (uint32_t id : net.nodes) {
    Node& n = nodes_.at(id);
    if (n.pubKey == request.PubKey) existing = &n;
    usedHosts.insert(n.host);
  }
  Node* node = existing;
  if (!node) {
    uint32_t host = 1;
    while (usedHosts.contains(host)) host++;
    if (host > kLastHost) return apiError(409, "la red está llena");
    const uint32_t id = nextId_++;
    node = &nodes_[id];
    node->id = id;
    node->network = key;
    node->host = host;
    node->ip = ipOf(host);
    node->pubKey = request.PubKey;
    net.nodes.push_back(id);
  } else {
    byToken_.erase(node->tokenDigest);
  }
  node->name = request.Name;
  node->os = request.OS;
  node->tokenDigest = tokenDigest(*token);
  byToken_[node->tokenDigest] = node->id;
  ++tokenGen_;

  proto::JoinResponse answer;
  answer.NodeID = node->id;
  answer.IP = node->ip;
  answer.Prefix = kPrefix;
  answer.Token = hexEncode(*token);
  answer.UDPPort = options_.udpPort;
  answer.Network = net.name;
  return answer;
}

// The pointer is good only while the caller holds mu_: a removal may destroy the node after that.
Registry::Node* Registry::nodeByToken(const NodeToken& token) {
  auto it = byToken_.find(tokenDigest(token));
  return it == byToken_.end() ? nullptr : &nodes_.at(it->second);
}

Registry::Node* Registry::nodeByText(std::string_view token) {
  auto bytes = hexDecode(token);
  // Malformed text gives null just as an unknown token does, so the callers answer 401 to both.
  if (!bytes || bytes->size() != 16) return nullptr;
  NodeToken t;
  std::copy(bytes->begin(), bytes->end(), t.begin());
  return nodeByToken(t);
}

Result<uint32_t> Registry::authenticate(std::string_view token) {
  std::lock_guard lock(mu_);
  Node* n = nodeByText(token);
  if (!n) return unauthorized();
  return n->id;
}

// `n` refers into nodes_, so the token index, the network's list and the tunnel are dealt with
// first and the erase comes last. An unknown id is ignored.
void Registry::removeNode(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  byToken_.erase(n.tokenDigest);
  ++tokenGen_;
  std::erase(networks_.at(n.network).nodes, id);
  if (n.tunnel) n.tunnel->close();  // only posts the close: safe under the lock
  nodes_.erase(it);
}

Result<void> Registry::leave(std::string_view token) {
  {
    std::lock_guard lock(mu_);
    Node* n = nodeByText(token);
    if (!n) return unauthorized();
    removeNode(n->id);
  }
  return save();
}

Result<void> Registry::revoke(uint32_t nodeId) {
  {
    std::lock_guard lock(mu_);
    if (!nodes_.contains(nodeId)) return apiError(404, fmt::format("el nodo {} no existe", nodeId));
    removeNode(nodeId);
  }
  return save();
}

proto::Peer Registry::peerOf(const Node& n) const {
  proto::Peer p;
  p.ID = n.id;
  p.Name = n.name;
  p.OS = n.os;
  p.IP = n.ip;
  p.PubKey = n.pubKey;
  if (n.publicEp.valid()) p.PublicEP = n.publicEp.toString();
  p.LocalEPs = n.localEps;
  // Online at 29 seconds after the last registration, offline at 30. lastReg is not saved, so
  // after a restart a node shows as offline until it registers, while LastSeen comes from the
  // database.
  p.Online = n.lastReg && clock_.now() - *n.lastReg < kOnlineFor;
  p.LastSeen = n.lastSeen;
  return p;
}

Result<proto::NetMap> Registry::netmap(std::string_view token) {
  std::lock_guard lock(mu_);
  Node* self = nodeByText(token);
  if (!self) return unauthorized();
  const Network& net = networks_.at(self->network);
  proto::NetMap map;
  map.Network = net.name;
  map.Prefix = kPrefix;
  map.DiscoKey = net.discoKey;
  map.UDPPort = options_.udpPort;
  map.Self = peerOf(*self);
  for (uint32_t id : net.nodes)
    if (id != self->id) map.Peers.push_back(peerOf(nodes_.at(id)));
  std::sort(map.Peers.begin(), map.Peers.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return map;
}

Result<void> Registry::setEndpoints(std::string_view token, const proto::EndpointsRequest& request) {
  std::vector<std::string> eps;
  for (const auto& text : request.LocalEndpoints) {
    auto ep = net::AddrPort::parse(text);
    if (ep && ep->addr().is4() && ep->port() != 0 && eps.size() < kMaxLocalEps) eps.push_back(ep->toString());
  }
  {
    std::lock_guard lock(mu_);
    Node* n = nodeByText(token);
    if (!n) return unauthorized();
    if (n->localEps == eps) return ok();
    n->localEps = std::move(eps);
  }
  return save();
}

void Registry::touch(Node& n) {
  n.lastReg = clock_.now();
  n.lastSeen = unixNow();
}

std::optional<uint32_t> Registry::nodeOfToken(const NodeToken& token) {
  std::lock_guard lock(mu_);
  Node* n = nodeByToken(token);
  if (!n) return std::nullopt;
  return n->id;
}

bool Registry::registerUdp(uint32_t nodeId, const net::AddrPort& from) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return false;
  // Overwritten each time, so forwarding follows a node whose address changes; registerTunnel()
  // leaves it as it was.
  it->second.publicEp = from;
  touch(it->second);
  return true;
}

bool Registry::registerTunnel(uint32_t nodeId) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return false;
  touch(it->second);
  return true;
}

std::optional<Route> Registry::forward(uint32_t srcId, uint32_t dst) {
  std::lock_guard lock(mu_);
  auto src = nodes_.find(srcId);
  auto to = nodes_.find(dst);
  if (src == nodes_.end() || to == nodes_.end() || dst == srcId) return std::nullopt;
  if (to->second.network != src->second.network) return std::nullopt;
  if (!to->second.tunnel && !to->second.publicEp.valid()) return std::nullopt;
  // The Route shares ownership of the tunnel, so the sink stays alive for the caller after mu_ is
  // released, even if it is detached meanwhile.
  return Route{srcId, to->second.tunnel, to->second.publicEp};
}

void Registry::attachTunnel(uint32_t nodeId, std::shared_ptr<FrameSink> sink) {
  std::shared_ptr<FrameSink> old;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeId);
    if (it == nodes_.end()) {
      old = std::move(sink);  // the node left meanwhile: the tunnel has nothing to carry
    } else {
      old = std::exchange(it->second.tunnel, std::move(sink));
    }
  }
  if (old) old->close();
}

void Registry::detachTunnel(uint32_t nodeId, const FrameSink* sink) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  // A replaced tunnel may detach late; comparing the pointers keeps it from removing its
  // successor.
  if (it != nodes_.end() && it->second.tunnel.get() == sink) it->second.tunnel.reset();
}

}  // namespace kavo::coord
