#pragma once
// The coordination server's state: networks, their nodes, and what the UDP port and the relay
// tunnels learn about each node.
//
// Networks are found by name without regard to letter case and keep the spelling of their
// creator. Passwords are kept as bcrypt hashes and bearer tokens as HMAC digests, so neither is
// ever held (or saved) in the clear. Every node of a network gets an address of 10.77.0.0/16.
// One mutex guards everything; no network I/O and no password hashing happen under it.

#include <atomic>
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
#include "net/addr.h"
#include "proto/control.h"
#include "proto/records.h"

namespace kavo::coord {

using proto::NodeToken;

// The HTTP status that an API error is answered with (found with errorAs<HttpStatus>).
struct HttpStatus {
  int code = 500;
};
Error apiError(int code, std::string message);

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
  std::string statePath;  // empty: memory only
};

class Registry {
 public:
  explicit Registry(RegistryOptions options, Clock& clock = systemClock());

  // Reads the state file, when there is one; a missing file is an empty state.
  Result<void> load();

  Result<proto::JoinResponse> join(const proto::JoinRequest& request);
  // The node that `token` (32 hex digits) belongs to; 401 when unknown or revoked.
  Result<uint32_t> authenticate(std::string_view token);
  Result<void> leave(std::string_view token);
  Result<proto::NetMap> netmap(std::string_view token);
  Result<void> setEndpoints(std::string_view token, const proto::EndpointsRequest& request);
  // Removes a node at once, as if it had left; its token stops working.
  Result<void> revoke(uint32_t nodeId);

  // The relay's lookups, made for every datagram. A token is turned into its node once (one
  // digest) and the relay keeps the answer; tokenGeneration() changes whenever a token is given
  // or taken away, so that a kept answer is known to be stale without a digest.
  std::optional<uint32_t> nodeOfToken(const NodeToken& token);
  uint64_t tokenGeneration() const { return tokenGen_.load(std::memory_order_acquire); }
  // A registration of `nodeId` over UDP from `from`, or over its tunnel; false for an unknown node.
  bool registerUdp(uint32_t nodeId, const net::AddrPort& from);
  bool registerTunnel(uint32_t nodeId);
  // The way on for a forward message from `srcId` to `dst`, when both are known and in the same
  // network.
  std::optional<Route> forward(uint32_t srcId, uint32_t dst);

  void attachTunnel(uint32_t nodeId, std::shared_ptr<FrameSink> sink);
  // Detaches `sink` if it is still the node's tunnel.
  void detachTunnel(uint32_t nodeId, const FrameSink* sink);

 private:
  struct Node {
    uint32_t id = 0;
    std::string network;  // key of networks_
    std::string name, os, ip, pubKey, tokenDigest;
    uint32_t host = 0;  // the address's place in the prefix
    std::vector<std::string> localEps;
    net::AddrPort publicEp;
    std::optional<Clock::TimePoint> lastReg;
    int64_t lastSeen = 0;  // Unix time of the last registration
    std::shared_ptr<FrameSink> tunnel;
  };
  struct Network {
    std::string name;
    std::string passwordHash;
    std::string discoKey;
    std::vector<uint32_t> nodes;
  };

  Result<proto::JoinResponse> addNode(const proto::JoinRequest& request, const std::string& key);
  void removeNode(uint32_t id);  // with mu_ held
  Node* nodeByToken(const NodeToken& token);
  Node* nodeByText(std::string_view token);
  proto::Peer peerOf(const Node& n) const;
  void touch(Node& n);
  // Writes the state file (outside mu_; saveMu_ keeps the writes in order).
  Result<void> save();
  std::string snapshot();  // the state file's text, taken under mu_

  RegistryOptions options_;
  Clock& clock_;

  std::mutex saveMu_;                        // serialises writes of the state file; taken before mu_
  std::mutex mu_;                            // guards everything below
  std::map<std::string, Network> networks_;  // by lower-case name
  std::unordered_map<uint32_t, Node> nodes_;
  std::unordered_map<std::string, uint32_t> byToken_;  // token digest → node id
  std::atomic<uint64_t> tokenGen_{0};                  // bumped (under mu_) whenever byToken_ changes
  uint32_t nextId_ = 1;
};

// The digest under which a token is kept.
std::string tokenDigest(const NodeToken& token);

}  // namespace kavo::coord
