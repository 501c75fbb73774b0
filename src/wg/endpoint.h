#pragma once
// The address of a peer as the device's transport sees it.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavo::wg {

// An IP address as a small value: 4 bytes (IPv4), 16 bytes (IPv6), or empty (len 0) when the
// endpoint has no IP (for example an endpoint that names a relayed node).
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 0, 4 or 16

  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IP ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    ip.len = 4;
    return ip;
  }
  static IP fromBytes(std::span<const uint8_t> b) {
    IP ip;
    if (b.size() != 4 && b.size() != 16) return ip;
    for (size_t i = 0; i < b.size(); ++i) ip.bytes[i] = b[i];
    ip.len = static_cast<uint8_t>(b.size());
    return ip;
  }

  bool empty() const { return len == 0; }
  bool is4() const { return len == 4; }
  bool is6() const { return len == 16; }
  std::span<const uint8_t> view() const { return {bytes.data(), len}; }

  friend bool operator==(const IP&, const IP&) = default;
  friend auto operator<=>(const IP&, const IP&) = default;
};

// Where the device's datagrams for one peer go. The transport creates endpoints (ParseEndpoint,
// and one per received datagram); the device keeps the latest one per peer and hands it back to
// Send. Endpoints are shared between threads: every method may be called concurrently.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets the local source address chosen for this endpoint, so the next send picks afresh.
  virtual void ClearSrc() = 0;
  // The destination as text, in the form ParseEndpoint reads back ("1.2.3.4:51820", "[::1]:5").
  virtual std::string DstToString() const = 0;
  // The destination as bytes that identify it; the device feeds them into cookie MACs, so two
  // endpoints give equal bytes exactly when they are the same destination.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  // The destination's IP; empty when it has none. The device rate-limits handshakes per DstIP.
  virtual IP DstIP() const = 0;
  // The local source address, when the transport tracks one (never called by the device).
  virtual std::string SrcToString() const = 0;
  virtual IP SrcIP() const = 0;
};

// Receive paths hand out one endpoint per datagram. A transport should reuse the same object for
// a repeated source so that receiving does not allocate per packet.
using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace kavo::wg
