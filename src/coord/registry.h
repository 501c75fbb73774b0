#pragma once
// The coordination server's state: networks, their nodes, and what the UDP port and the relay
// tunnels learn about each node.
//
// Networks are found by name without regard to letter case (Unicode simple case folding) and
// keep the spelling of their creator. Passwords are kept as bcrypt hashes and bearer tokens as HMAC digests,
// so neither is ever held (or saved) in the clear. Every node of a network gets an address of 10.77.0.0/16.
//
// The whole state lives in memory, where every lookup is answered; each change is first written
// to the state store (state_store.h) and applied in memory only once it is durable. Joins are bounded
// (join_rules.h) and throttled: failed password checks per source address and per network, and
// networks created per source address.
//
// Each network's map is built once per version (map_version.h) and kept until something it shows
// changes: a join or a leave, a node's endpoints or public address, a node coming online (its
// first registration in 30 s) or, by the clock, going offline. A node's "last_seen" in the map is
// coarse, so that registrations do not make every poll a new version: an online node shows the
// time it came online, an offline one the time it was last heard.
//
// A store that other servers share (PostgreSQL) tells of their changes as they commit: the registry
// then reads the store again and brings its memory to it (refresh), keeping what only it knows
// (registrations, tunnels, last-seen times).
//
// Locks: writeMu_ serialises the changes (planning, the database write and applying) and is taken
// before mu_; mu_ guards the maps, the networks' kept map versions among them, and is held only
// briefly: no network I/O, no disk write, no password hashing and no map encoding happen under
// it, so the relay's lookups never wait for the disk. A map version is built outside it and kept
// only if its network did not change meanwhile; a version, once built, is read without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/replay_window.h"
#include "coord/throttle.h"
#include "net/addr.h"
#include "proto/control.h"
#include "proto/records.h"
#include "proto/relay_auth.h"

namespace kavo::coord {

using proto::NodeToken;

// The HTTP status that an API error is answered with (found with errorAs<HttpStatus>), and for a
// refusal that lifts with time, when to try again (the Retry-After header).
struct HttpStatus {
  int code = 500;
  std::chrono::seconds retryAfter{0};  // 0: not said
};
Error apiError(int code, std::string message, std::chrono::seconds retryAfter = {});

// A node's open relay tunnel: takes whole frame payloads.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void sendFrame(ByteView payload) = 0;
  virtual void close() = 0;
};

// Where a forwarded datagram goes: the destination's tunnel when it has one, else the UDP address
// it last registered from.
struct Route {
  uint32_t srcId = 0;
  std::shared_ptr<FrameSink> tunnel;
  net::AddrPort udp;
};

struct RegistryOptions {
  uint16_t udpPort = 0;  // announced to the nodes
  int bcryptCost = 10;
  std::string statePath;                // an SQLite file or a PostgreSQL URI; empty: memory only
  size_t failedJoinsPerMinute = 10;     // per source address and per network
  size_t networksPerHour = 10;          // networks created per source address
  std::chrono::seconds expireAfter{0};  // nodes not seen for this long are removed; 0: never
  // The authenticated relay messages ('S', 'T'): offered in the map and taken when set; with
  // relayAuthOnly the token forms ('R', 'F') are refused.
  bool relayAuth = true;
  bool relayAuthOnly = false;
};

class MapVersion;
class StateStore;
class StoreWatch;
struct StoredNetwork;
struct StoredState;
struct JoinPlan;

class Registry {
 public:
  explicit Registry(RegistryOptions options, Clock& clock = systemClock());
  ~Registry();

  // Opens the database (creating it, or importing an earlier JSON state file) and reads it. Must
  // succeed before any other call.
  Result<void> load();

  // A join or a network creation asked from `from`. `token` is the caller's current token, when
  // it sends one: a member that proves itself so may join again with its own key at any time.
  Result<proto::JoinResponse> join(const proto::JoinRequest& request, const net::Addr& from,
                                   std::string_view token = {});
  // The node that `token` (32 hex digits) belongs to; 401 when unknown or revoked.
  Result<uint32_t> authenticate(std::string_view token);
  Result<void> leave(std::string_view token);
  // The map of the node that `token` belongs to: the network's current version, the node's id in
  // it and its relay session (0: the authenticated relay is not offered). `newRelaySession`: the
  // node asks for a new relay session (proto::kRelaySessionHeader).
  struct MapAnswer {
    std::shared_ptr<const MapVersion> version;
    uint32_t self = 0;
    uint32_t relaySession = 0;
  };
  Result<MapAnswer> netmap(std::string_view token, bool newRelaySession = false);
  // The local endpoints of the node of `token`, reported from `from`: only the plausible ones
  // are kept (local_endpoints.h), `from` and the address of its registrations counting as seen.
  Result<void> setEndpoints(std::string_view token, const proto::EndpointsRequest& request,
                            const net::Addr& from);
  // Removes a node at once, as if it had left; its token stops working.
  Result<void> revoke(uint32_t nodeId);

  // The relay's lookups, made for every datagram. A token is turned into its node once (one
  // digest) and the relay keeps the answer; tokenGeneration() changes whenever a token is given
  // or taken away, so that a kept answer is known to be stale without a digest.
  std::optional<uint32_t> nodeOfToken(const NodeToken& token);
  uint64_t tokenGeneration() const { return tokenGen_.load(std::memory_order_acquire); }
  // The relay key of `nodeId` (proto/relay_auth.h) in its relay session, once the node has shown
  // its token over HTTPS since this server started: the server keeps no token, only its digest.
  // A new session (a new key, a fresh window of counters) changes tokenGeneration() too, so that
  // the relay's kept answers are checked again.
  std::optional<proto::RelayKey> relayKeyOf(uint32_t nodeId);
  const RegistryOptions& options() const { return options_; }

  // A message counter of an authenticated relay message, after its MAC: accepted once.
  struct Counter {
    uint64_t value;
  };
  // A registration of `nodeId` over UDP from `from`, or over its tunnel; false for an unknown node
  // or a counter seen before.
  bool registerUdp(uint32_t nodeId, const net::AddrPort& from, std::optional<Counter> counter = {});
  bool registerTunnel(uint32_t nodeId, std::optional<Counter> counter = {});
  // The way on for a forward message from `srcId` to `dst`, when both are known and in the same
  // network (and the counter, if any, is new).
  std::optional<Route> forward(uint32_t srcId, uint32_t dst, std::optional<Counter> counter = {});

  void attachTunnel(uint32_t nodeId, std::shared_ptr<FrameSink> sink);
  // Detaches `sink` if it is still the node's tunnel.
  void detachTunnel(uint32_t nodeId, const FrameSink* sink);

  // Writes the last-seen times that changed and, when expiry is on, removes the nodes not seen for
  // too long. Run every minute and at shutdown.
  Result<void> sweep();

 private:
  struct Node {
    uint32_t id = 0;
    std::string network;  // key of networks_
    std::string name, os, ip, pubKey, tokenDigest;
    uint32_t host = 0;  // the address's place in the prefix
    std::vector<std::string> localEps;
    net::AddrPort publicEp;
    std::optional<Clock::TimePoint> lastReg;
    int64_t lastSeen = 0;     // Unix time of the last registration
    int64_t onlineSince = 0;  // Unix time of the registration that brought the node online
    int64_t storedSeen = 0;   // lastSeen as the database has it
    int64_t joinedAt = 0;     // Unix time of the last join
    std::shared_ptr<FrameSink> tunnel;
    uint32_t relaySession = 0;                // offered in the map; 0 before any
    std::optional<proto::RelayKey> relayKey;  // of relaySession, from the token; see relayKeyOf
    ReplayWindow relayCounters;               // of the authenticated messages under relayKey
  };
  struct Network {
    std::string name;
    std::string passwordHash;
    std::string discoKey;
    std::vector<uint32_t> nodes;
    std::shared_ptr<const MapVersion> map;  // none: to be built at the next request
    Clock::TimePoint mapUntil{};            // when a node it shows online goes offline
    uint64_t changes = 0;                   // counts the changes to what the map shows
  };

  // Who asks for a join: its address, and the member it proved to be with its token, if any.
  struct JoinCaller {
    std::string source;
    std::optional<uint32_t> self;
  };
  Result<proto::JoinResponse> create(const proto::JoinRequest& request, const std::string& name,
                                     const JoinCaller& caller);
  Result<proto::JoinResponse> enter(const proto::JoinRequest& request, const std::string& name,
                                    const JoinCaller& caller);
  // The key of the network called `name`, without regard to letter case; with mu_ held.
  const std::string* keyOf(std::string_view name) const;
  // 409 while `holder`, whose key a join brings, has been seen lately; with mu_ held.
  Result<void> checkKeyFree(const Node& holder) const;
  // Adds the node (and the network, when `created` is set) to the database, then to memory.
  Result<proto::JoinResponse> addNode(const proto::JoinRequest& request, const std::string& key,
                                      const StoredNetwork* created, std::optional<uint32_t> self);
  // The two halves of addNode around the database write; with writeMu_ held.
  Result<JoinPlan> planJoin(const proto::JoinRequest& request, const std::string& key,
                            const StoredNetwork* created, std::optional<uint32_t> self);
  void applyJoin(const JoinPlan& plan, const StoredNetwork* created);
  // Brings memory to what the store holds: what is new there is added, what is gone from it is
  // removed, members that joined again take their new token. With writeMu_ and mu_ held.
  Result<void> apply(StoredState& state);
  // Reads the store again and applies it, for the changes of other servers: refresh takes writeMu_,
  // reload runs with it held.
  void refresh();
  void reload();
  // Removes nodes from the database, then from memory; with writeMu_ held.
  Result<void> dropNodes(const std::vector<uint32_t>& ids);
  void removeNode(uint32_t id);  // with mu_ held
  Node* nodeByToken(const NodeToken& token);
  // Also starts the node's relay session when it has none yet, or when `newRelaySession`.
  Node* nodeByText(std::string_view token, bool newRelaySession = false);
  // Whether `counter` is new for `n` (always, without one); with mu_ held.
  static bool counterFresh(Node& n, std::optional<Counter> counter);
  proto::Peer peerOf(const Node& n) const;
  bool isOnline(const Node& n) const;
  // What network `key`'s map shows has changed: its kept version is dropped. With mu_ held.
  void mapChanged(const std::string& key);
  void touch(Node& n);
  int64_t wallNow() const;  // Unix time, moved on by clock_

  RegistryOptions options_;
  Clock& clock_;
  const Clock::TimePoint started_;
  const int64_t startedWall_;                                           // Unix time at started_
  SlidingWindow failuresByAddr_, failuresByNetwork_, creationsByAddr_;  // keep their own locks

  std::mutex writeMu_;              // serialises changes to the durable state; taken before mu_
  std::unique_ptr<StateStore> db_;  // guarded by writeMu_

  std::mutex mu_;                                 // guards everything below
  std::map<std::string, Network> networks_;       // by key: the folded name (see keyOf)
  std::map<std::string, std::string> keyByFold_;  // folded name → key
  std::unordered_map<uint32_t, Node> nodes_;
  std::unordered_map<std::string, uint32_t> byToken_;  // token digest → node id
  std::atomic<uint64_t> tokenGen_{0};                  // bumped (under mu_) whenever byToken_ changes
  uint32_t nextId_ = 1;

  std::unique_ptr<StoreWatch> watch_;  // last, so that its calls (refresh) end before the rest goes
};

// The digest under which a token is kept.
std::string tokenDigest(const NodeToken& token);

}  // namespace kavo::coord
