#pragma once
// The peers whose WireGuard data arrived through the relay since path maintenance last looked:
// a peer that traffic flows with is worth probing often, so that it moves to a direct path soon.
// The transport's receive threads note them, the maintenance pass takes them.
//
// The mutex guards the set only and is never held with any other lock. Noting the same peer again
// and again (a stream of datagrams) costs one atomic load.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"

namespace kavo::client {

// A WireGuard transport data message with a packet inside: message type 4, and more than its
// 32 bytes of header and tag, which is all a keepalive holds.
inline bool carriesPacket(ByteView datagram) {
  return datagram.size() > 32 && datagram[0] == 4 && datagram[1] == 0 && datagram[2] == 0 && datagram[3] == 0;
}

class heardPeers {
 public:
  void note(uint32_t id) {
    if (last_.load(std::memory_order_relaxed) == id) return;
    std::lock_guard lock(mu_);
    // Only the server delivers, and it names members; the cap holds even against a server that
    // names others.
    if (ids_.size() < kMaxIds) ids_.insert(id);
    last_.store(id, std::memory_order_relaxed);
  }

  // The peers noted since the last call, in no order.
  std::vector<uint32_t> take() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> out(ids_.begin(), ids_.end());
    ids_.clear();
    last_.store(kNone, std::memory_order_relaxed);
    return out;
  }

 private:
  static constexpr size_t kMaxIds = 1 << 16;
  static constexpr uint64_t kNone = ~uint64_t{0};  // no id

  std::mutex mu_;
  std::unordered_set<uint32_t> ids_;
  std::atomic<uint64_t> last_{kNone};  // the latest id noted, written under mu_
};

}  // namespace kavo::client
