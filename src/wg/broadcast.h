#pragma once
// IPv4 broadcast across the device's peers. A packet read from the Tun whose destination is one
// of the configured broadcast addresses belongs to no single peer: the device sends it, as it is,
// to each of the configured recipients, every copy through that peer's own session. Its source is
// this node's address, inside the allowed IPs each receiver keeps for it, so every receiver takes
// it like any other packet; nothing is sent on again on receipt, so no loop can form. A budget
// bounds what leaves this way, so one program cannot flood every peer.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "wg/messages.h"

namespace kavo::wg {

using IPv4 = std::array<uint8_t, 4>;

// What the device replicates and to whom. Empty (the default) replicates nothing.
struct BroadcastSettings {
  std::vector<IPv4> destinations;         // e.g. the network's last address and 255.255.255.255
  std::vector<crypto::Key32> recipients;  // public keys of the peers that get a copy
};

// Broadcast packets, each counted once however many peers it went to.
struct BroadcastCounts {
  uint64_t sent = 0;      // read from the Tun and replicated
  uint64_t received = 0;  // from a peer, written to the Tun
  uint64_t dropped = 0;   // refused by the budget
};

// A token bucket over packets and bytes together: a packet passes when both buckets hold enough
// for it, and takes from both. Each bucket holds at most one second's worth, so a burst after a
// quiet second is bounded by the same figures as a second of steady sending.
class BroadcastBudget {
 public:
  static constexpr double kPacketsPerSecond = 200;
  static constexpr double kBytesPerSecond = 256 * 1024;

  // True when a packet of `bytes` may leave at `now`; it is then charged.
  bool take(MonoTime now, size_t bytes);

 private:
  std::mutex mu_;  // guards the buckets below: the TUN readers (one per queue) share them
  double packets_ = kPacketsPerSecond;
  double bytes_ = kBytesPerSecond;
  MonoTime last_{};
  bool started_ = false;
};

// The device's broadcast state. The settings are guarded by the device's peer-table lock (set
// under it exclusively, read under it shared by the TUN readers and the receive path); the budget
// has a lock of its own; the counts are atomic.
class Broadcast {
 public:
  void set(BroadcastSettings settings) { settings_ = std::move(settings); }
  const std::vector<crypto::Key32>& recipients() const { return settings_.recipients; }
  // True for an IPv4 destination among the settings' (a 4-byte address).
  bool matches(std::span<const uint8_t> destination) const;

  BroadcastBudget budget;

  void countSent() { sent_.fetch_add(1, std::memory_order_relaxed); }
  void countReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
  void countDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  BroadcastCounts counts() const;

 private:
  BroadcastSettings settings_;
  std::atomic<uint64_t> sent_{0}, received_{0}, dropped_{0};
};

}  // namespace kavo::wg
