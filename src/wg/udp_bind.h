#pragma once
// A Bind over plain UDP sockets, for a device whose peers are reached directly at an IP address
// and port (the standalone WireGuard tool and tests). The engine's own transport is elsewhere.

#include <memory>
#include <optional>

#include "base/shared_mutex.h"
#include "net/addr.h"
#include "net/udp.h"
#include "wg/bind.h"

namespace kavo::wg {

// An endpoint that is an address and port: "10.0.0.1:51820" or "[fd00::1]:51820". Immutable, so
// one object can be shared by every thread and every datagram from the same source. (Not final:
// the tests' in-process network uses it too, counting the ClearSrc calls.)
class UdpEndpoint : public Endpoint {
 public:
  explicit UdpEndpoint(net::AddrPort dst) : dst_(std::move(dst)) {}

  const net::AddrPort& dst() const { return dst_; }

  void ClearSrc() override {}  // the system picks the source of every datagram
  std::string DstToString() const override { return dst_.toString(); }
  std::vector<uint8_t> DstToBytes() const override;
  IP DstIP() const override;
  std::string SrcToString() const override { return {}; }
  IP SrcIP() const override { return {}; }

 private:
  const net::AddrPort dst_;
};

// Two sockets on one port, as the standard implementations have: an IPv4 one and an IPv6 one
// (IPv6 only), each with its own receive function, batches and offloads. A datagram goes out on
// the socket of its endpoint's family, from the source address the system picks for it; a peer
// that roams, within a family or to the other one, is followed from the source of its datagrams.
// Where the system has no IPv6, the bind goes on with IPv4 alone and sending to IPv6 endpoints
// fails. SetMark is accepted and has no effect.
class UdpBind final : public Bind {
 public:
  Result<Opened> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override;

 private:
  struct Sockets {
    std::optional<net::UdpSocket> v4, v6;
  };
  // Binds both families on `port` (0: a port free in both).
  static Result<Sockets> bindBoth(uint16_t port);

  SharedMutex mu_;  // guards sockets_: shared while sending, exclusive to open or close them
  Sockets sockets_;
};

}  // namespace kavo::wg
