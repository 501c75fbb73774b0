#include "coord/registry.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/join_rules.h"
#include "coord/local_endpoints.h"
#include "coord/map_version.h"
#include "coord/state_store.h"
#include "crypto/bcrypt.h"
#include "crypto/crypto.h"

namespace kavo::coord {
namespace {

constexpr const char* kPrefix = "10.77.0.0/16";
constexpr uint32_t kPrefixBase = 10u << 24 | 77u << 16;
constexpr auto kOnlineFor = std::chrono::seconds(30);
constexpr auto kFailureWindow = std::chrono::minutes(1);
constexpr auto kCreationWindow = std::chrono::hours(1);
// Tries of a join on a store shared with other servers, which may take the same id at once.
constexpr int kJoinAttempts = 3;
// A member's key is its own for this long after it was last seen (registered or joined): a join
// with it from elsewhere is refused meanwhile.
constexpr int64_t kKeyHeldSeconds = 180;

// Whole seconds, rounded up: a client that waits that long finds the place free.
std::chrono::seconds wholeSeconds(Clock::Duration d) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(d), std::chrono::seconds(1));
}

Error tooManyFailures(Clock::Duration retryAfter) {
  const auto s = wholeSeconds(retryAfter);
  return apiError(429, fmt::format("demasiados intentos fallidos; vuelve a intentarlo en {} s", s.count()),
                  s);
}

Error stateNotSaved() {
  return apiError(500, "no se puede guardar el estado del servidor");
}

Error unauthorized() {
  return apiError(401, "token desconocido o revocado");
}

template <size_t N>
Result<std::array<uint8_t, N>> randomArray() {
  std::array<uint8_t, N> out;
  if (auto r = crypto::randomBytes(out); !r) return r.error();
  return out;
}

std::string ipOf(uint32_t host) {
  return net::Addr::v4(kPrefixBase | host).toString();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A password check's place in the window of its source address and in that of its network: taken
// in both or in neither, and ended in both, as a failure or not.
class PasswordCheck {
 public:
  PasswordCheck(SlidingWindow& byAddr, std::string addr, SlidingWindow& byNetwork, std::string network)
      : byAddr_(byAddr), byNetwork_(byNetwork), addr_(std::move(addr)), network_(std::move(network)) {}
  ~PasswordCheck() { end(false); }
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;

  SlidingWindow::Reservation reserve() {
    auto first = byAddr_.reserve(addr_);
    if (!first.taken) return first;
    auto second = byNetwork_.reserve(network_);
    if (!second.taken) byAddr_.release(addr_);
    taken_ = second.taken;
    return second;
  }
  void failed() { end(true); }
  void passed() { end(false); }

 private:
  void end(bool counts) {
    if (!std::exchange(taken_, false)) return;
    if (counts) {
      byAddr_.count(addr_);
      byNetwork_.count(network_);
    } else {
      byAddr_.release(addr_);
      byNetwork_.release(network_);
    }
  }

  SlidingWindow &byAddr_, &byNetwork_;
  const std::string addr_, network_;
  bool taken_ = false;
};

// A relay session other than 0 and than `old`: the messages of the old one, whose counters the new
// window has not seen, are under another key.
uint32_t nextRelaySession(uint32_t old) {
  for (uint32_t session = old + 1;; ++session) {
    std::array<uint8_t, 4> r{};
    if (crypto::randomBytes(r)) session = loadU32(r.data());  // else the next number still differs
    if (session != 0 && session != old) return session;
  }
}

}  // namespace

Error apiError(int code, std::string message, std::chrono::seconds retryAfter) {
  return Error::withDetail(HttpStatus{code, retryAfter}, std::move(message));
}

std::string tokenDigest(const NodeToken& token) {
  static constexpr std::string_view kKey = "kavo-coord token";
  return hexEncode(crypto::hmacSha256(asBytes(kKey), token));
}

Registry::Registry(RegistryOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      started_(clock.now()),
      startedWall_(unixNow()),
      failuresByAddr_(options_.failedJoinsPerMinute, kFailureWindow, clock),
      failuresByNetwork_(options_.failedJoinsPerMinute, kFailureWindow, clock),
      creationsByAddr_(options_.networksPerHour, kCreationWindow, clock) {}

Registry::~Registry() = default;

int64_t Registry::wallNow() const {
  return startedWall_ + std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
}

Result<void> Registry::load() {
  auto db = openStateStore(options_.statePath);
  if (!db) return db.error();
  auto state = (*db)->load();
  if (!state) return errorf("estado {}: {}", (*db)->where(), state.error());

  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    db_ = std::move(*db);
    if (auto r = apply(*state); !r) return r;
  }
  // Its first call, once it listens, reads again what other servers changed since the load.
  auto watch = db_->watch([this] { refresh(); });
  if (!watch) return watch.error();
  watch_ = std::move(*watch);
  return ok();
}

void Registry::refresh() {
  std::lock_guard write(writeMu_);
  reload();
}

void Registry::reload() {
  auto state = db_->load();
  if (!state) {
    log::printf("kavo-coord: estado {}: {}", db_->where(), state.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  if (auto r = apply(*state); !r) log::printf("kavo-coord: {}", r.error().message());
}

Result<void> Registry::apply(StoredState& state) {
  nextId_ = std::max(nextId_, state.nextId);
  for (auto& sn : state.networks) {
    if (networks_.contains(sn.key)) continue;
    keyByFold_.emplace(foldedName(sn.name), sn.key);  // of names that collide, the first
    networks_[sn.key] = {sn.name, sn.passwordHash, sn.discoKey, {}};
  }
  std::set<uint32_t> stored;
  for (auto& n : state.nodes) {
    auto net = networks_.find(n.network);
    if (n.id == 0 || n.host == 0 || n.host > kLastHost || net == networks_.end())
      return errorf("estado {} no válido: nodo {}", db_->where(), n.id);
    stored.insert(n.id);
    nextId_ = std::max(nextId_, n.id + 1);
    auto [it, added] = nodes_.try_emplace(n.id);
    Node& node = it->second;
    // What the maps show of the node, to see whether another server's change is one for them.
    const std::optional<proto::Peer> shown = added ? std::nullopt : std::optional(peerOf(node));
    if (added) {
      node.id = n.id;
      node.network = n.network;
      node.ip = ipOf(n.host);
      node.host = n.host;
      node.pubKey = std::move(n.pubKey);
      net->second.nodes.push_back(node.id);
    }
    // A later registration at another server, as it wrote it; one here that is later still stays.
    if (n.lastSeen > node.lastSeen) node.lastSeen = node.storedSeen = n.lastSeen;
    if (!added && node.tokenDigest != n.tokenDigest) byToken_.erase(node.tokenDigest);
    if (added || node.tokenDigest != n.tokenDigest) {
      node.tokenDigest = std::move(n.tokenDigest);
      byToken_[node.tokenDigest] = node.id;
      ++tokenGen_;
    }
    node.name = std::move(n.name);
    node.os = std::move(n.os);
    node.localEps = std::move(n.localEps);
    node.joinedAt = n.joinedAt;
    if (!shown || peerOf(node) != *shown) mapChanged(node.network);
  }
  std::vector<uint32_t> gone;
  for (const auto& [id, n] : nodes_)
    if (!stored.contains(id)) gone.push_back(id);
  for (uint32_t id : gone) removeNode(id);
  return ok();
}

Result<proto::JoinResponse> Registry::join(const proto::JoinRequest& request, const net::Addr& from,
                                           std::string_view token) {
  const std::string name = trim(request.Network);
  if (name.empty()) return apiError(400, "falta el nombre de la red");
  if (auto r = checkJoinTexts(request, name); !r) return r.error();
  auto pub = base64Decode(request.PubKey);
  if (!pub || pub->size() != 32) return apiError(400, "clave pública no válida");
  JoinCaller caller{from.toString(), std::nullopt};
  if (!token.empty()) {
    if (auto id = authenticate(token)) caller.self = *id;
  }
  return request.Create ? create(request, name, caller) : enter(request, name, caller);
}

// Earlier versions keyed networks by their ASCII lower case; such a key stays, and is found first,
// so that of two old networks that fold alike each is still found by its own spelling.
const std::string* Registry::keyOf(std::string_view name) const {
  if (auto it = networks_.find(toLowerAscii(name)); it != networks_.end()) return &it->first;
  auto it = keyByFold_.find(foldedName(name));
  return it == keyByFold_.end() ? nullptr : &it->second;
}

// Everything cheap is checked before the password is hashed: the taken name, then the number of
// networks this address has created within the hour.
Result<proto::JoinResponse> Registry::create(const proto::JoinRequest& request, const std::string& name,
                                             const JoinCaller& caller) {
  const std::string& source = caller.source;
  if (request.Password.empty()) return apiError(400, "falta la contraseña de la red");
  {
    std::lock_guard lock(mu_);
    if (keyOf(name)) return apiError(409, fmt::format("la red «{}» ya existe", name));
  }
  const std::string key = foldedName(name);
  auto place = creationsByAddr_.reserve(source);
  if (!place.taken)
    return apiError(429,
                    "demasiadas redes creadas desde esta dirección; vuelve a intentarlo dentro de una hora",
                    wholeSeconds(place.retryAfter));
  auto hash = crypto::bcryptHash(request.Password, options_.bcryptCost);
  auto disco = randomArray<32>();
  Result<proto::JoinResponse> answer = apiError(500, "no se puede crear la red");
  if (hash && disco) {
    const StoredNetwork network{key, name, *hash, base64Encode(*disco)};
    answer = addNode(request, key, &network, caller.self);
  }
  if (answer) {
    creationsByAddr_.count(source);
  } else {
    creationsByAddr_.release(source);
  }
  return answer;
}

// A failed join counts against its source address (also for a network that does not exist) and
// against the network; past the limit, joins are refused before the password is checked.
Result<proto::JoinResponse> Registry::enter(const proto::JoinRequest& request, const std::string& name,
                                            const JoinCaller& caller) {
  const std::string& source = caller.source;
  std::string key;
  std::optional<std::string> hash;
  {
    std::lock_guard lock(mu_);
    if (const std::string* k = keyOf(name)) {
      key = *k;
      hash = networks_.at(key).passwordHash;
    }
  }
  if (!hash) {
    if (auto place = failuresByAddr_.reserve(source); !place.taken) return tooManyFailures(place.retryAfter);
    failuresByAddr_.count(source);
    return apiError(404, fmt::format("la red «{}» no existe", name));
  }
  PasswordCheck check(failuresByAddr_, source, failuresByNetwork_, key);
  if (auto place = check.reserve(); !place.taken) return tooManyFailures(place.retryAfter);
  if (!crypto::bcryptVerify(request.Password, *hash)) {
    check.failed();
    return apiError(403, "contraseña de la red incorrecta");
  }
  check.passed();
  return addNode(request, key, nullptr, caller.self);
}

// What a join writes: the node's record and the next free id.
struct JoinPlan {
  StoredNode rec;
  uint32_t nextId = 0;
};

Result<proto::JoinResponse> Registry::addNode(const proto::JoinRequest& request, const std::string& key,
                                              const StoredNetwork* created, std::optional<uint32_t> self) {
  auto token = randomArray<16>();
  if (!token) return apiError(500, "no se puede crear el token");

  std::lock_guard write(writeMu_);
  Result<JoinPlan> plan = Error("");
  for (int attempt = 1;; ++attempt) {
    plan = planJoin(request, key, created, self);
    if (!plan) return plan.error();
    plan->rec.tokenDigest = tokenDigest(*token);
    auto saved = db_->saveJoin(created, plan->rec, plan->nextId);
    if (saved) break;
    // On a shared store, another server may have taken the id or the address a moment ago, before
    // its news arrived: read the store again and plan anew.
    if (!watch_ || attempt == kJoinAttempts) {
      log::printf("kavo-coord: {}", saved.error().message());
      return stateNotSaved();
    }
    reload();
  }
  applyJoin(*plan, created);

  proto::JoinResponse answer;
  answer.NodeID = plan->rec.id;
  answer.IP = ipOf(plan->rec.host);
  answer.Prefix = kPrefix;
  answer.Token = hexEncode(*token);
  answer.UDPPort = options_.udpPort;
  std::lock_guard lock(mu_);
  answer.Network = networks_.at(key).name;
  return answer;
}

// A node that joins again with the same key keeps its id and address (its old token dies), unless
// that member has been seen lately and the caller did not prove itself to be that member with its
// token: then the join may be another machine's taking over its identity. A new node takes the lowest free
// address, while the network has room.
Result<JoinPlan> Registry::planJoin(const proto::JoinRequest& request, const std::string& key,
                                    const StoredNetwork* created, std::optional<uint32_t> self) {
  std::lock_guard lock(mu_);
  auto it = networks_.find(key);
  if (created && keyOf(created->name))
    return apiError(409, fmt::format("la red «{}» ya existe", created->name));
  if (!created && it == networks_.end()) return apiError(404, "la red ya no existe");
  static const Network kNew;
  const Network& net = created ? kNew : it->second;

  const Node* existing = nullptr;
  std::set<uint32_t> usedHosts;
  for (uint32_t id : net.nodes) {
    const Node& n = nodes_.at(id);
    if (n.pubKey == request.PubKey) existing = &n;
    usedHosts.insert(n.host);
  }
  JoinPlan plan{.nextId = nextId_};
  StoredNode& rec = plan.rec;
  if (existing) {
    if (existing->id != self) {
      if (auto r = checkKeyFree(*existing); !r) return r.error();
    }
    rec.id = existing->id;
    rec.host = existing->host;
    rec.localEps = existing->localEps;
    rec.lastSeen = existing->storedSeen;
  } else {
    if (net.nodes.size() >= kMaxMembers)
      return apiError(409,
                      fmt::format("la red «{}» está completa: admite {} miembros", net.name, kMaxMembers));
    rec.id = plan.nextId++;
    rec.host = 1;
    while (usedHosts.contains(rec.host)) rec.host++;
  }
  rec.network = key;
  rec.name = request.Name;
  rec.os = request.OS;
  rec.pubKey = request.PubKey;
  rec.joinedAt = wallNow();
  return plan;
}

Result<void> Registry::checkKeyFree(const Node& holder) const {
  const int64_t idle = std::max<int64_t>(wallNow() - std::max(holder.lastSeen, holder.joinedAt), 0);
  if (idle >= kKeyHeldSeconds) return ok();
  const int64_t wait = kKeyHeldSeconds - idle;
  return apiError(409,
                  fmt::format("la clave pública ya es del nodo «{}» ({}), visto hace {} s; si es este mismo "
                              "equipo, vuelve a intentarlo en {} s",
                              holder.name, holder.ip, idle, wait),
                  std::chrono::seconds(wait));
}

void Registry::applyJoin(const JoinPlan& plan, const StoredNetwork* created) {
  const StoredNode& rec = plan.rec;
  std::lock_guard lock(mu_);
  if (created) {
    networks_[rec.network] = {created->name, created->passwordHash, created->discoKey, {}};
    keyByFold_.emplace(foldedName(created->name), rec.network);
  }
  auto [it, added] = nodes_.try_emplace(rec.id);
  Node& node = it->second;
  if (added) {
    node.id = rec.id;
    node.network = rec.network;
    node.host = rec.host;
    node.ip = ipOf(rec.host);
    node.pubKey = rec.pubKey;
    networks_.at(rec.network).nodes.push_back(rec.id);
  } else {
    byToken_.erase(node.tokenDigest);
    node.relayKey.reset();  // it was the old token's
  }
  node.name = rec.name;
  node.os = rec.os;
  node.tokenDigest = rec.tokenDigest;
  node.joinedAt = rec.joinedAt;
  byToken_[node.tokenDigest] = node.id;
  ++tokenGen_;
  nextId_ = plan.nextId;
  mapChanged(rec.network);
}

Registry::Node* Registry::nodeByToken(const NodeToken& token) {
  auto it = byToken_.find(tokenDigest(token));
  return it == byToken_.end() ? nullptr : &nodes_.at(it->second);
}

Registry::Node* Registry::nodeByText(std::string_view token, bool newRelaySession) {
  auto bytes = hexDecode(token);
  if (!bytes || bytes->size() != 16) return nullptr;
  NodeToken t;
  std::copy(bytes->begin(), bytes->end(), t.begin());
  Node* n = nodeByToken(t);
  if (n && options_.relayAuth && (newRelaySession || !n->relayKey)) {
    n->relaySession = nextRelaySession(n->relaySession);
    n->relayKey = proto::relayKey(t, n->relaySession);
    n->relayCounters.reset();
    ++tokenGen_;
  }
  return n;
}

bool Registry::counterFresh(Node& n, std::optional<Counter> counter) {
  if (!counter) return true;
  return n.relayKey && n.relayCounters.accept(counter->value);
}

std::optional<proto::RelayKey> Registry::relayKeyOf(uint32_t nodeId) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.relayKey;
}

Result<uint32_t> Registry::authenticate(std::string_view token) {
  std::lock_guard lock(mu_);
  Node* n = nodeByText(token);
  if (!n) return unauthorized();
  return n->id;
}

void Registry::removeNode(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  byToken_.erase(n.tokenDigest);
  ++tokenGen_;
  std::erase(networks_.at(n.network).nodes, id);
  mapChanged(n.network);
  if (n.tunnel) n.tunnel->close();  // only posts the close: safe under the lock
  nodes_.erase(it);
}

Result<void> Registry::dropNodes(const std::vector<uint32_t>& ids) {
  if (auto r = db_->removeNodes(ids); !r) {
    log::printf("kavo-coord: {}", r.error().message());
    return stateNotSaved();
  }
  std::lock_guard lock(mu_);
  for (uint32_t id : ids) removeNode(id);
  return ok();
}

Result<void> Registry::leave(std::string_view token) {
  std::lock_guard write(writeMu_);
  uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    Node* n = nodeByText(token);
    if (!n) return unauthorized();
    id = n->id;
  }
  return dropNodes({id});
}

Result<void> Registry::revoke(uint32_t nodeId) {
  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (!nodes_.contains(nodeId)) return apiError(404, fmt::format("el nodo {} no existe", nodeId));
  }
  return dropNodes({nodeId});
}

bool Registry::isOnline(const Node& n) const {
  return n.lastReg && clock_.now() - *n.lastReg < kOnlineFor;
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
  p.Online = isOnline(n);
  p.LastSeen = p.Online ? n.onlineSince : n.lastSeen;
  return p;
}

void Registry::mapChanged(const std::string& key) {
  auto it = networks_.find(key);
  if (it == networks_.end()) return;
  it->second.map.reset();
  ++it->second.changes;
}

// A kept version answers until something changes; otherwise the records are taken under the lock
// and encoded outside it.
Result<Registry::MapAnswer> Registry::netmap(std::string_view token, bool newRelaySession) {
  std::unique_lock lock(mu_);
  Node* self = nodeByText(token, newRelaySession);
  if (!self) return unauthorized();
  const uint32_t selfId = self->id;
  const uint32_t relaySession = options_.relayAuth ? self->relaySession : 0;
  const std::string key = self->network;
  Network& net = networks_.at(key);
  if (net.map && clock_.now() < net.mapUntil) return MapAnswer{net.map, selfId, relaySession};

  proto::NetMap head;
  head.Network = net.name;
  head.Prefix = kPrefix;
  head.DiscoKey = net.discoKey;
  head.UDPPort = options_.udpPort;
  std::vector<uint32_t> ids = net.nodes;
  std::sort(ids.begin(), ids.end());
  std::vector<proto::Peer> members;
  members.reserve(ids.size());
  auto until = Clock::TimePoint::max();
  for (uint32_t id : ids) {
    const Node& n = nodes_.at(id);
    members.push_back(peerOf(n));
    if (members.back().Online) until = std::min(until, *n.lastReg + kOnlineFor);
  }
  const uint64_t changes = net.changes;
  lock.unlock();

  auto version = std::make_shared<const MapVersion>(head, members);
  lock.lock();
  if (auto it = networks_.find(key); it != networks_.end() && it->second.changes == changes) {
    it->second.map = version;
    it->second.mapUntil = until;
  }
  return MapAnswer{std::move(version), selfId, relaySession};
}

Result<void> Registry::setEndpoints(std::string_view token, const proto::EndpointsRequest& request,
                                    const net::Addr& from) {
  std::lock_guard write(writeMu_);  // no node goes while it is held
  uint32_t id = 0;
  net::Addr registeredFrom;
  {
    std::lock_guard lock(mu_);
    Node* n = nodeByText(token);
    if (!n) return unauthorized();
    id = n->id;
    registeredFrom = n->publicEp.addr();
  }
  const net::Addr seenAt[] = {from.unmap(), registeredFrom};
  std::vector<std::string> eps = plausibleLocalEndpoints(request.LocalEndpoints, seenAt);
  {
    std::lock_guard lock(mu_);
    if (nodes_.at(id).localEps == eps) return ok();
  }
  if (auto r = db_->setLocalEps(id, eps); !r) {
    log::printf("kavo-coord: {}", r.error().message());
    return stateNotSaved();
  }
  std::lock_guard lock(mu_);
  Node& n = nodes_.at(id);
  n.localEps = std::move(eps);
  mapChanged(n.network);
  return ok();
}

void Registry::touch(Node& n) {
  const bool wasOnline = isOnline(n);
  n.lastReg = clock_.now();
  n.lastSeen = wallNow();
  if (wasOnline) return;
  n.onlineSince = n.lastSeen;
  mapChanged(n.network);
}

std::optional<uint32_t> Registry::nodeOfToken(const NodeToken& token) {
  std::lock_guard lock(mu_);
  Node* n = nodeByToken(token);
  if (!n) return std::nullopt;
  return n->id;
}

bool Registry::registerUdp(uint32_t nodeId, const net::AddrPort& from, std::optional<Counter> counter) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end() || !counterFresh(it->second, counter)) return false;
  if (it->second.publicEp != from) mapChanged(it->second.network);
  it->second.publicEp = from;
  touch(it->second);
  return true;
}

bool Registry::registerTunnel(uint32_t nodeId, std::optional<Counter> counter) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end() || !counterFresh(it->second, counter)) return false;
  touch(it->second);
  return true;
}

std::optional<Route> Registry::forward(uint32_t srcId, uint32_t dst, std::optional<Counter> counter) {
  std::lock_guard lock(mu_);
  auto src = nodes_.find(srcId);
  auto to = nodes_.find(dst);
  if (src == nodes_.end() || to == nodes_.end() || dst == srcId) return std::nullopt;
  if (!counterFresh(src->second, counter)) return std::nullopt;
  if (to->second.network != src->second.network) return std::nullopt;
  if (!to->second.tunnel && !to->second.publicEp.valid()) return std::nullopt;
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
  if (it != nodes_.end() && it->second.tunnel.get() == sink) it->second.tunnel.reset();
}

Result<void> Registry::sweep() {
  std::lock_guard write(writeMu_);
  std::vector<std::pair<uint32_t, int64_t>> seen;
  std::vector<uint32_t> expired;
  const int64_t now = wallNow();
  const int64_t expireAfter = options_.expireAfter.count();
  // Other servers sharing the store write the registrations they see without telling: read them
  // before judging a node unseen.
  if (watch_ && expireAfter > 0) reload();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : nodes_) {
      if (n.lastSeen != n.storedSeen) seen.emplace_back(id, n.lastSeen);
      if (expireAfter > 0 && now - std::max(n.joinedAt, n.lastSeen) >= expireAfter) expired.push_back(id);
    }
  }
  if (!seen.empty()) {
    if (auto r = db_->setLastSeen(seen); !r) return r;
    std::lock_guard lock(mu_);
    for (auto [id, when] : seen)
      if (auto it = nodes_.find(id); it != nodes_.end()) it->second.storedSeen = when;
  }
  if (expired.empty()) return ok();
  log::printf("kavo-coord: {} nodos caducados", expired.size());
  return dropNodes(expired);
}

}  // namespace kavo::coord
