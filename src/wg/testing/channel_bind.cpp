#include "wg/testing/channel_bind.h"

namespace kavo::wg::testing {

std::shared_ptr<ChannelNetwork> ChannelNetwork::create(Options options) {
  return std::shared_ptr<ChannelNetwork>(new ChannelNetwork(options));
}

std::unique_ptr<ChannelBind> ChannelNetwork::newBind(const net::Addr& ip) {
  return std::make_unique<ChannelBind>(shared_from_this(), ip, options_.batchSize, options_.runs);
}

void ChannelNetwork::setFilter(Filter filter) {
  auto f = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

void ChannelNetwork::setApparentAddress(const net::Addr& real, const net::Addr& apparent) {
  std::lock_guard lock(mu_);
  apparent_[real] = apparent;
  real_[apparent] = real;
}

void ChannelNetwork::deliver(const net::AddrPort& realFrom, const net::AddrPort& to,
                             std::span<const ByteView> datagrams) {
  net::AddrPort from = realFrom;
  {
    std::lock_guard lock(mu_);
    if (auto it = apparent_.find(realFrom.addr()); it != apparent_.end())
      from = net::AddrPort(it->second, realFrom.port());
  }
  deliverAs(from, to, datagrams);
}

bool ChannelNetwork::inject(const net::AddrPort& from, const net::AddrPort& to, ByteView bytes) {
  return deliverAs(from, to, std::span<const ByteView>(&bytes, 1));
}

size_t ChannelNetwork::dropped(const net::AddrPort& at) {
  std::shared_ptr<PacketQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(at);
    if (it == listeners_.end()) return 0;
    queue = it->second;
  }
  return queue->dropped();
}

bool ChannelNetwork::deliverAs(const net::AddrPort& from, const net::AddrPort& to,
                               std::span<const ByteView> datagrams) {
  std::shared_ptr<PacketQueue> queue;
  std::shared_ptr<const Filter> filter;
  EndpointPtr source;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(to);
    if (it == listeners_.end()) {
      if (auto r = real_.find(to.addr()); r != real_.end())
        it = listeners_.find(net::AddrPort(r->second, to.port()));
    }
    if (it == listeners_.end()) return false;
    queue = it->second;
    filter = filter_;
    auto& ep = endpoints_[from];
    if (!ep) ep = std::make_shared<ChannelEndpoint>(from);
    source = ep;
  }
  if (!filter) {
    queue->pushMany(datagrams, source);
    return true;
  }
  for (ByteView bytes : datagrams) {
    const Verdict v = (*filter)(Datagram{from, to, bytes});
    if (v == Verdict::drop) continue;
    queue->push(bytes, source);
    if (v == Verdict::duplicate) queue->push(bytes, source);
  }
  return true;
}

Result<std::pair<std::shared_ptr<PacketQueue>, uint16_t>> ChannelNetwork::listen(const net::Addr& ip,
                                                                                 uint16_t port) {
  std::lock_guard lock(mu_);
  if (port == 0) {
    while (listeners_.contains(net::AddrPort(ip, nextPort_))) ++nextPort_;
    port = nextPort_++;
  }
  net::AddrPort at(ip, port);
  if (listeners_.contains(at)) return errorf("puerto {} en uso", port);
  auto queue = std::make_shared<PacketQueue>(options_.queueSlots, options_.slotSize, options_.blockWhenFull);
  listeners_[at] = queue;
  return std::pair{queue, port};
}

void ChannelNetwork::unlisten(const net::AddrPort& at) {
  std::shared_ptr<PacketQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(at);
    if (it == listeners_.end()) return;
    queue = std::move(it->second);
    listeners_.erase(it);
  }
  queue->close();
}

ChannelBind::ChannelBind(std::shared_ptr<ChannelNetwork> network, net::Addr ip, size_t batch, bool runs)
    : network_(std::move(network)), ip_(std::move(ip)), batch_(batch), runs_(runs) {}

ChannelBind::~ChannelBind() {
  (void)Close();
}

Result<Opened> ChannelBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (queue_) return errorf("ya abierto");
  auto listening = network_->listen(ip_, port);
  if (!listening) return listening.error();
  queue_ = listening->first;
  port_ = listening->second;
  Opened opened;
  opened.port = port_;
  if (runs_) {
    opened.runReceivers.push_back(
        [queue = queue_](std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                         std::span<size_t> segments,
                         std::span<EndpointPtr> eps) { return queue->popRuns(runs, sizes, segments, eps); });
    return opened;
  }
  opened.receivers.push_back(
      [queue = queue_](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<EndpointPtr> eps) { return queue->popInto(bufs, sizes, eps, 0); });
  return opened;
}

Result<void> ChannelBind::Close() {
  std::lock_guard lock(mu_);
  if (!queue_) return ok();
  network_->unlisten(net::AddrPort(ip_, port_));
  queue_.reset();
  return ok();
}

Result<void> ChannelBind::SetMark(uint32_t mark) {
  mark_ = mark;
  return ok();
}

Result<void> ChannelBind::Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    if (!queue_) return errClosed;
    port = port_;
  }
  auto* dst = dynamic_cast<const ChannelEndpoint*>(&to);
  if (!dst) return errorf("destino de otro transporte");
  network_->deliver(net::AddrPort(ip_, port), dst->dst(), datagrams);
  return ok();
}

Result<EndpointPtr> ChannelBind::ParseEndpoint(std::string_view text) {
  auto ap = net::AddrPort::parse(text);
  if (!ap) return ap.error();
  return EndpointPtr(std::make_shared<ChannelEndpoint>(*ap));
}

}  // namespace kavo::wg::testing
