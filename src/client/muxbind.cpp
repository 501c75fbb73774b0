#include "client/muxbind.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "client/counters.h"
#include "client/heard_peers.h"
#include "client/muxbind_receive.h"
#include "client/tcplink.h"
#include "net/errors.h"
#include "proto/control.h"

namespace kavo::client {

namespace {

// A delivery the device can take: one with a datagram in it (at least 7 bytes), over UDP and
// through the tunnel alike.
std::optional<proto::Delivery> deliveryForDevice(ByteView msg) {
  auto delivery = proto::ParseDelivery(msg);
  if (!delivery || delivery->payload.empty()) return std::nullopt;
  return delivery;
}

// The closed-connection error of the sockets, as the device recognises it.
Error closedAsDevice(const Error& e) {
  return errorIs(e, net::errClosed) ? Error(wg::errClosed) : e;
}

Result<void> closedAsDevice(Result<void> r) {
  if (!r) return closedAsDevice(r.error());
  return r;
}

std::string typeName(const wg::Endpoint& ep) {
  const char* mangled = typeid(ep).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::vector<uint8_t> directEP::DstToBytes() const {
  return ap_.DstToBytes();
}

wg::IP directEP::DstIP() const {
  const net::Addr& a = ap_.addr();
  if (a.is4()) return wg::IP::fromBytes(a.as4());
  return wg::IP::fromBytes(a.as16());
}

std::vector<uint8_t> relayEP::DstToBytes() const {
  const std::string text = DstToString();
  return {text.begin(), text.end()};
}

wg::IP relayEP::DstIP() const {
  return wg::IP::v4(240, uint8_t(id_ >> 16), uint8_t(id_ >> 8), uint8_t(id_));
}

forwardParts forwardMessage(relayForm::batch& form, uint32_t dst, ByteView datagram,
                            std::span<uint8_t, relayForm::kMaxForwardHeader> header) {
  const size_t size = form.headerSize();
  (void)form.message(dst, {}, header);  // cannot fail: the header fits
  return {ByteView(header).first(size), datagram.first(std::min(datagram.size(), kMaxForwardMessage - size))};
}

muxBind::muxBind(uint16_t port, ControlFunc onCtrl) : onCtrl_(std::move(onCtrl)), port_(port) {}

muxBind::~muxBind() {
  (void)Close();
}

std::shared_ptr<muxBind> newMuxBind(uint16_t port, ControlFunc onCtrl) {
  return std::make_shared<muxBind>(port, std::move(onCtrl));
}

void muxBind::setServer(net::AddrPort server, const NodeToken& token) {
  server_.store(std::make_shared<const net::AddrPort>(std::move(server)));
  relay_.store(std::make_shared<relayForm>(token));
}

std::optional<net::UdpSocket> muxBind::openConn() {
  std::shared_lock lock(mu_);
  return conn_;
}

uint16_t muxBind::localPort() {
  std::shared_lock lock(mu_);
  return port_;
}

Result<void> muxBind::sendRaw(ByteView datagram, const net::AddrPort& to) {
  auto conn = openConn();
  if (!conn) return wg::errClosed;
  return closedAsDevice(conn->sendTo(datagram, to));
}

void muxBind::deliverTCP(ByteView frame) {
  if (deliveryForDevice(frame)) (void)tcpIn_.offer(frame);
}

Result<wg::Opened> muxBind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  if (conn_) return wg::errBindOpen;
  if (port == 0) port = port_;
  auto conn = net::UdpSocket::listen(port);
  // A busy port is not fatal: any port works, since peers learn this node's port from the server.
  if (!conn && port != 0) conn = net::UdpSocket::listen(0);
  if (!conn) return conn.error();
  (void)conn->setBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
  conn_ = *conn;
  closing_ = std::make_shared<closingSignal>();
  port_ = conn->localPort();

  wg::Opened opened;
  // Where the kernel coalesces, the device takes whole runs and decrypts them where they lie;
  // elsewhere plain reads go straight into its packet buffers.
  net::UdpReader reader(*conn);
  if (reader.coalescing())
    opened.runReceivers.push_back(makeRunReceive(*conn, std::move(reader)));
  else
    opened.receivers.push_back(makeReceive(std::move(reader)));
  opened.receivers.push_back(makeTCPReceive(closing_));
  opened.port = port_;
  return opened;
}

Result<void> muxBind::Close() {
  std::shared_ptr<closingSignal> closing;
  Result<void> closed;
  {
    std::unique_lock lock(mu_);
    if (!conn_) return ok();
    closed = conn_->close();
    conn_.reset();
    closing = std::move(closing_);
  }
  closing->fired = true;
  tcpIn_.wake();
  return closed;
}

Result<void> muxBind::SetMark(uint32_t) {
  return ok();
}

void muxBind::count(std::span<const std::span<const uint8_t>> datagrams, bool relayed) {
  if (!counters_) return;
  for (auto d : datagrams)
    if (isHandshakeResponse(d)) counters_->handshakes++;
  if (relayed) counters_->relayForwards += datagrams.size();
}

Result<void> muxBind::Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& to) {
  auto conn = openConn();
  if (!conn) return wg::errClosed;
  if (const auto* direct = dynamic_cast<const directEP*>(&to)) {
    count(datagrams, false);
    return closedAsDevice(conn->sendBatch(datagrams, direct->ap()));
  }
  if (const auto* relay = dynamic_cast<const relayEP*>(&to)) {
    count(datagrams, true);
    return sendRelay(*conn, datagrams, relay->id());
  }
  return errorf("endpoint no soportado {}", typeName(to));
}

Result<void> muxBind::sendRelay(const net::UdpSocket& conn,
                                std::span<const std::span<const uint8_t>> datagrams, uint32_t dst) {
  // The whole batch goes into the tunnel as one write.
  if (auto link = tcp_.load()) {
    auto relay = relay_.load();
    if (!server_.load() || !relay) return Error("relay: sin servidor");
    return link->forward(*relay, dst, datagrams);
  }
  return sendForwards(conn, datagrams.size(), [&](size_t i) { return std::pair{dst, datagrams[i]}; });
}

template <class Item>
Result<void> muxBind::sendForwards(const net::UdpSocket& conn, size_t count, Item item) {
  auto server = server_.load();
  auto relay = relay_.load();
  if (!server || !relay) return Error("relay: sin servidor");
  relayForm::batch form = relay->forBatch();
  // Each forward message leaves as its header, built here, and the datagram, read by the kernel
  // where it lies; a batch goes out in order, in one system call.
  std::array<std::array<uint8_t, relayForm::kMaxForwardHeader>, kMaxRelayBatch> built;
  std::array<ByteView, kMaxRelayBatch> headers, payloads;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto [dst, datagram] = item(i);
    const forwardParts msg = forwardMessage(form, dst, datagram, built[n]);
    headers[n] = msg.header;
    payloads[n++] = msg.payload;
    if (n < kMaxRelayBatch && i + 1 < count) continue;
    auto sent = conn.sendBatch(std::span(headers).first(n), std::span(payloads).first(n), *server);
    if (!sent) return closedAsDevice(sent.error());
    n = 0;
  }
  return ok();
}

void muxBind::SendEach(std::span<wg::Outgoing> out) {
  // Every relayed datagram goes to the server's address, its destination in its own header: over
  // UDP they leave together. The others (direct, or relayed through the tunnel) go one by one.
  std::array<wg::Outgoing*, kMaxRelayBatch> relayed;
  std::array<uint32_t, kMaxRelayBatch> dsts;
  size_t n = 0;
  std::optional<net::UdpSocket> conn;
  auto flush = [&] {
    if (n == 0) return;
    const Result<void> sent = sendForwards(*conn, n, [&](size_t i) {
      return std::pair{dsts[i], relayed[i]->datagram};
    });
    for (wg::Outgoing* o : std::span(relayed).first(n)) o->result = sent;
    n = 0;
  };
  for (wg::Outgoing& o : out) {
    std::span<const uint8_t> one[] = {o.datagram};
    const auto* relay = dynamic_cast<const relayEP*>(o.to);
    if (!relay || tcp_.load()) {
      o.result = Send(one, *o.to);
      continue;
    }
    if (!conn && !(conn = openConn())) {
      o.result = wg::errClosed;
      continue;
    }
    count(one, true);
    relayed[n] = &o;
    dsts[n++] = relay->id();
    if (n == relayed.size()) flush();
  }
  flush();
}

Result<wg::EndpointPtr> muxBind::ParseEndpoint(std::string_view text) {
  constexpr std::string_view kRelay = "relay:";
  if (text.starts_with(kRelay)) {
    const std::string_view digits = text.substr(kRelay.size());
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return errorf("endpoint de relay no válido: \"{}\"", text);
    return std::make_shared<relayEP>(id);
  }
  auto ap = net::AddrPort::parse(text);
  if (!ap) return ap.error();
  return std::make_shared<directEP>(net::AddrPort(ap->addr().unmap(), ap->port()));
}

// One UDP receive function's own state, used by its thread only.
struct muxBind::udpReceiver {
  explicit udpReceiver(net::UdpReader r) : reader(std::move(r)) {}
  net::UdpReader reader;
  std::vector<net::AddrPort> from = std::vector<net::AddrPort>(net::UdpSocket::batchSize());
  receivedEndpoints eps;
};

void muxBind::countReceived(ByteView datagram, const forDevice& d) {
  if (counters_ && isHandshakeResponse(datagram)) counters_->handshakes++;
  if (heard_ && d.kind == forDevice::Kind::relayed && carriesPacket(datagram)) heard_->note(d.id);
}

wg::ReceiveFunc muxBind::makeReceive(net::UdpReader reader) {
  auto rx = std::make_shared<udpReceiver>(std::move(reader));
  return [this, rx](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                    std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    const size_t room = std::min(bufs.size(), rx->from.size());
    for (;;) {
      auto got = rx->reader.receive(bufs.first(room), sizes, std::span(rx->from).first(room));
      if (!got) {
        if (errorIs(got.error(), net::errClosed)) return wg::errClosed;
        if (isTransientNetworkError(got.error())) continue;
        return got.error();
      }
      // Datagrams for the device are packed to the front of the batch, in the order they came;
      // the others (control messages, dropped deliveries) leave gaps that later ones move into.
      size_t kept = 0;
      for (size_t i = 0; i < *got; ++i) {
        const net::AddrPort from(rx->from[i].addr().unmap(), rx->from[i].port());
        const forDevice d = sortDatagram(ByteView(bufs[i]).first(sizes[i]), from, fromServer(from));
        if (d.kind == forDevice::Kind::none) continue;
        const size_t n = std::min(sizes[i] - d.skip, bufs[kept].size());
        if (kept != i || d.skip != 0) std::memmove(bufs[kept].data(), bufs[i].data() + d.skip, n);
        sizes[kept] = n;
        countReceived(ByteView(bufs[kept]).first(n), d);
        eps[kept++] =
            d.kind == forDevice::Kind::direct ? rx->eps.directs.get(from) : rx->eps.relays.get(d.id);
      }
      if (kept > 0) return kept;
    }
  };
}

bool muxBind::fromServer(const net::AddrPort& from) const {
  auto server = server_.load();
  return server && *server == from;
}

muxBind::forDevice muxBind::sortDatagram(ByteView datagram, const net::AddrPort& from, bool server) {
  if (!proto::IsControl(datagram)) return {forDevice::Kind::direct, 0, 0};
  if (datagram[1] == proto::kKindDelivery) {
    // Only the server relays; a delivery from anyone else is a forgery and is dropped.
    auto delivery = deliveryForDevice(datagram);
    if (!server || !delivery) return {};
    return {forDevice::Kind::relayed, delivery->src, proto::kDeliveryHeaderSize};
  }
  if (onCtrl_) onCtrl_(datagram, from);
  return {};
}

wg::ReceiveFunc muxBind::makeTCPReceive(std::shared_ptr<closingSignal> closing) {
  auto relays = std::make_shared<endpointCache<uint32_t, relayEP>>();
  return [this, closing, relays](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    // deliverTCP queues only frames that deliveryForDevice accepts.
    const size_t n = tcpIn_.take(closing->fired, bufs.size(), [&](ByteView frame, size_t i) {
      const proto::Delivery delivery = *deliveryForDevice(frame);
      sizes[i] = std::min(delivery.payload.size(), bufs[i].size());
      std::copy_n(delivery.payload.begin(), sizes[i], bufs[i].begin());
      countReceived(ByteView(bufs[i]).first(sizes[i]),
                    {forDevice::Kind::relayed, delivery.src, proto::kDeliveryHeaderSize});
      eps[i] = relays->get(delivery.src);
    });
    if (n == 0) return wg::errClosed;
    return n;
  };
}

}  // namespace kavo::client
