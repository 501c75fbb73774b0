#pragma once
// The relay's memory of which node holds which token, and of each node's relay key. The registry
// keeps tokens only as keyed digests, and computing one for every relayed datagram would cost more
// than relaying it; so each receive thread (and each tunnel) remembers the tokens it has seen and
// the keys it has used, until the registry's token generation says that a token was given or
// taken away (or a key learnt) since.

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "coord/registry.h"

namespace kavo::coord {

// Used by one thread only.
class tokenCache {
 public:
  explicit tokenCache(Registry& registry) : registry_(registry) {}

  // The node that holds `token`, or none for a token the registry does not know.
  std::optional<uint32_t> nodeOf(const NodeToken& token) {
    const uint64_t generation = registry_.tokenGeneration();
    if (generation != generation_) {
      nodes_.clear();
      generation_ = generation;
    }
    if (auto it = nodes_.find(token); it != nodes_.end()) return it->second;
    auto id = registry_.nodeOfToken(token);
    // Only known tokens are kept, so strangers cannot fill the cache; the bound is for safety.
    if (id && registry_.tokenGeneration() == generation) {
      if (nodes_.size() >= kMaxKept) nodes_.clear();
      nodes_.emplace(token, *id);
    }
    return id;
  }

 private:
  static constexpr size_t kMaxKept = 1 << 16;

  // Tokens are random: any eight of their bytes spread them well.
  struct tokenHash {
    size_t operator()(const NodeToken& t) const {
      uint64_t h;
      std::memcpy(&h, t.data(), sizeof h);
      return size_t(h);
    }
  };

  Registry& registry_;
  uint64_t generation_ = UINT64_MAX;  // no generation yet: the first lookup starts afresh
  std::unordered_map<NodeToken, uint32_t, tokenHash> nodes_;
};

// Used by one thread only.
class relayKeyCache {
 public:
  explicit relayKeyCache(Registry& registry) : registry_(registry) {}

  // The keyed MAC state of `node`'s relay key, or null for a node without one (unknown, or whose
  // token the server has not seen since it started). Valid until the next call.
  crypto::HmacSha256Key* keyOf(uint32_t node) {
    const uint64_t generation = registry_.tokenGeneration();
    if (generation != generation_) {
      keys_.clear();
      generation_ = generation;
    }
    if (auto it = keys_.find(node); it != keys_.end()) return &it->second;
    auto key = registry_.relayKeyOf(node);
    if (!key) return nullptr;
    if (registry_.tokenGeneration() != generation) {  // changed meanwhile: used once, not kept
      once_.emplace(*key);
      return &*once_;
    }
    if (keys_.size() >= kMaxKept) keys_.clear();
    return &keys_.emplace(node, crypto::HmacSha256Key(*key)).first->second;
  }

 private:
  static constexpr size_t kMaxKept = 1 << 16;

  Registry& registry_;
  uint64_t generation_ = UINT64_MAX;
  std::unordered_map<uint32_t, crypto::HmacSha256Key> keys_;
  std::optional<crypto::HmacSha256Key> once_;
};

}  // namespace kavo::coord
