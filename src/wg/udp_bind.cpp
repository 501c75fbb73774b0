#include "wg/udp_bind.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/errors.h"

namespace kavo::wg {
namespace {

// One receive function's own state, used by its thread only.
struct Receiver {
  // Datagrams from a source seen before get the same endpoint object, so receiving allocates
  // nothing in the steady state. The cache is dropped whole when a flood of sources fills it.
  static constexpr size_t kMaxCached = 4096;

  explicit Receiver(net::UdpSocket sock) : reader(std::move(sock)) {}

  net::UdpReader reader;
  std::vector<net::AddrPort> from = std::vector<net::AddrPort>(net::UdpSocket::batchSize());
  std::unordered_map<net::AddrPort, EndpointPtr> cache;

  const EndpointPtr& endpointFor(const net::AddrPort& src) {
    auto it = cache.find(src);
    if (it != cache.end()) return it->second;
    if (cache.size() >= kMaxCached) cache.clear();
    return cache.emplace(src, std::make_shared<UdpEndpoint>(src)).first->second;
  }

  Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps) {
    const size_t n = std::min(bufs.size(), from.size());
    auto got = reader.receive(bufs.first(n), sizes, std::span(from).first(n));
    if (!got) return errorIs(got.error(), net::errClosed) ? Error(errClosed) : got.error();
    for (size_t i = 0; i < *got; ++i) {
      net::AddrPort src(from[i].addr().unmap(), from[i].port());
      eps[i] = endpointFor(src);
    }
    return *got;
  }

  Result<size_t> receiveRuns(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                             std::span<size_t> segments, std::span<EndpointPtr> eps) {
    const size_t n = std::min(runs.size(), from.size());
    auto got = reader.receiveRuns(runs.first(n), sizes, segments, std::span(from).first(n));
    if (!got) return errorIs(got.error(), net::errClosed) ? Error(errClosed) : got.error();
    for (size_t i = 0; i < *got; ++i)
      eps[i] = endpointFor(net::AddrPort(from[i].addr().unmap(), from[i].port()));
    return *got;
  }
};

}  // namespace

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  return dst_.DstToBytes();
}

IP UdpEndpoint::DstIP() const {
  if (dst_.addr().is4()) return IP::fromBytes(dst_.addr().as4());
  return IP::fromBytes(dst_.addr().as16());
}

namespace {

// Where the kernel coalesces, the device takes whole runs and decrypts them where they lie;
// elsewhere plain reads go straight into its packet buffers.
void addReceiver(Opened& opened, const net::UdpSocket& sock) {
  auto rx = std::make_shared<Receiver>(sock);
  if (rx->reader.coalescing()) {
    opened.runReceivers.push_back(
        [rx](std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes, std::span<size_t> segments,
             std::span<EndpointPtr> eps) { return rx->receiveRuns(runs, sizes, segments, eps); });
  } else {
    opened.receivers.push_back([rx](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<EndpointPtr> eps) { return rx->receive(bufs, sizes, eps); });
  }
}

}  // namespace

Result<UdpBind::Sockets> UdpBind::bindBoth(uint16_t port) {
  // A port the system picks is free for IPv4 but may be taken for IPv6: try a few fresh ones.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    auto v4 = net::UdpSocket::listen(port);
    if (!v4) return v4.error();
    auto v6 = net::UdpSocket::listen6(v4->localPort());
    if (v6) return Sockets{std::move(*v4), std::move(*v6)};
    // A system without IPv6 still carries IPv4.
    if (!net::isAddressInUse(v6.error())) return Sockets{std::move(*v4), std::nullopt};
    (void)v4->close();
    if (port != 0 || attempt == kAttempts) return v6.error();
  }
}

Result<Opened> UdpBind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  if (sockets_.v4 || sockets_.v6) return errorf("udp: ya está abierto");
  auto sockets = bindBoth(port);
  if (!sockets) return sockets.error();
  Opened opened;
  opened.port = sockets->v4->localPort();
  for (auto* sock : {&sockets->v4, &sockets->v6}) {
    if (!*sock) continue;
    // Room for bursts: a full batch from every peer at once must not overflow the kernel queue.
    (void)(*sock)->setBufferSizes(4 << 20, 4 << 20);
    addReceiver(opened, **sock);
  }
  sockets_ = std::move(*sockets);
  return opened;
}

Result<void> UdpBind::Close() {
  std::unique_lock lock(mu_);
  Result<void> result = ok();
  for (auto* sock : {&sockets_.v4, &sockets_.v6}) {
    if (!*sock) continue;
    auto closed = (*sock)->close();
    sock->reset();
    if (!closed && !errorIs(closed.error(), net::errClosed) && result) result = closed.error();
  }
  return result;
}

Result<void> UdpBind::SetMark(uint32_t) {
  return ok();
}

Result<void> UdpBind::Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  const auto* ep = dynamic_cast<const UdpEndpoint*>(&to);
  if (!ep) return errorf("udp: endpoint ajeno: {}", to.DstToString());
  std::shared_lock lock(mu_);
  const auto& sock = ep->dst().addr().is6() ? sockets_.v6 : sockets_.v4;
  if (!sockets_.v4) return errClosed;
  if (!sock) return errorf("udp: este sistema no tiene IPv6: {}", ep->dst());
  auto sent = sock->sendBatch(datagrams, ep->dst());
  if (!sent && errorIs(sent.error(), net::errClosed)) return errClosed;
  return sent;
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ap = net::AddrPort::parse(text);
  if (!ap) return errorf("endpoint no válido: \"{}\"", text);
  return std::make_shared<UdpEndpoint>(net::AddrPort(ap->addr().unmap(), ap->port()));
}

size_t UdpBind::BatchSize() const {
  return net::UdpSocket::batchSize();
}

}  // namespace kavo::wg
