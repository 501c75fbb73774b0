#pragma once
// The engine's running totals since the process started, for the metrics route. Incremented from
// the transport's send and receive threads and the fallback tunnel's task, read by the panel;
// atomics, so no lock.

#include <atomic>
#include <cstdint>

#include "base/bytes.h"

namespace kavo::client {

struct engineCounters {
  // WireGuard handshake responses sent or received: one per handshake completed on this node.
  std::atomic<uint64_t> handshakes{0};
  // WireGuard datagrams sent to a peer through the server's relay (over UDP or the tunnel).
  std::atomic<uint64_t> relayForwards{0};
  // HTTPS fallback tunnel attempts begun, and those that ended with an error.
  std::atomic<uint64_t> tunnelStarts{0};
  std::atomic<uint64_t> tunnelFailures{0};
};

// The totals at one moment.
struct counterSnapshot {
  uint64_t handshakes = 0;
  uint64_t relayForwards = 0;
  uint64_t tunnelStarts = 0;
  uint64_t tunnelFailures = 0;
  bool operator==(const counterSnapshot&) const = default;
};

inline counterSnapshot snapshot(const engineCounters& c) {
  return {c.handshakes.load(), c.relayForwards.load(), c.tunnelStarts.load(), c.tunnelFailures.load()};
}

// A WireGuard handshake response: 92 bytes starting with the little-endian message type 2.
inline bool isHandshakeResponse(ByteView datagram) {
  return datagram.size() == 92 && datagram[0] == 2 && datagram[1] == 0 && datagram[2] == 0 &&
         datagram[3] == 0;
}

}  // namespace kavo::client
