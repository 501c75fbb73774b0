#pragma once
// The transport under the WireGuard device: encrypted datagrams to and from peers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/endpoint.h"

namespace kavo::wg {

// Returned by Tun and Bind operations after Close (test it with errorIs). The device stops a
// receive loop when its receive function returns it.
inline const Error errClosed{"conexión cerrada"};

// Returned by Open when the Bind is already open (test it with errorIs).
inline const Error errBindOpen{"el transporte ya está abierto"};

// A receive function blocks until at least one datagram arrives, then fills up to bufs.size()
// entries: datagram i into bufs[i] (from its start), its length into sizes[i] and its source into
// eps[i] (sizes and eps are at least as long as bufs). It returns how many it filled, or an error;
// after Close it returns errClosed. Each receive function is called from one thread only.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes, std::span<EndpointPtr> eps)>;

// The size of every buffer a run receive function is given: the largest UDP datagram, and so the
// largest run the system hands over at once.
inline constexpr size_t kRunBytes = 65535;

// A receive function for a source whose system hands over runs: datagrams of one source that
// arrived together, stored back to back. It blocks like a ReceiveFunc, then fills up to runs.size()
// entries: run i into runs[i] (kRunBytes each, from its start), its length into sizes[i], the size
// of each of its datagrams into segments[i] (the last one may be shorter; 0: the run is one
// datagram) and its source into eps[i]. The device then decrypts the datagrams where they lie,
// without copying them out first.
using RunReceiveFunc =
    std::function<Result<size_t>(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                                 std::span<size_t> segments, std::span<EndpointPtr> eps)>;

// What Open returns: one receive function per socket (or other source), of either kind, and the
// port bound.
struct Opened {
  std::vector<ReceiveFunc> receivers;
  std::vector<RunReceiveFunc> runReceivers;
  uint16_t port = 0;
};

// One datagram of a send to several endpoints, and how its send went.
struct Outgoing {
  std::span<const uint8_t> datagram;
  const Endpoint* to = nullptr;
  Result<void> result;
};

// A Bind carries the device's encrypted datagrams. Open and Close may be called again and again;
// after Close, every receive function returned by Open and every Send returns errClosed.
// Send may be called from several threads at once.
class Bind {
 public:
  virtual ~Bind() = default;

  // Starts listening on `port` (0: any free port). Fails when already open.
  virtual Result<Opened> Open(uint16_t port) = 0;
  // Stops: wakes every blocked receive function. Closing a closed bind is not an error.
  virtual Result<void> Close() = 0;
  // Sets the firewall mark on outgoing datagrams where the platform has one (0 clears it).
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends each entry of `datagrams` to `to`, in order.
  virtual Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) = 0;
  // Sends each entry's datagram to its own endpoint and sets its result; datagrams to one endpoint
  // leave in order. A Bind whose endpoints share a socket address (a relay) may send them in one
  // go; by default each goes out through Send on its own.
  virtual void SendEach(std::span<Outgoing> out) {
    for (Outgoing& o : out) {
      std::span<const uint8_t> one[] = {o.datagram};
      o.result = Send(one, *o.to);
    }
  }
  // Reads endpoint text as written in the configuration ("endpoint=").
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive call fills and one Send call should carry. At least 1.
  virtual size_t BatchSize() const = 0;
};

}  // namespace kavo::wg
