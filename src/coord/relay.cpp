#include "coord/relay.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "proto/control.h"
#include "proto/relay_auth.h"

namespace kavo::coord {
namespace {

size_t receiveThreads(size_t asked) {
  if (asked > 0) return asked;
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

constexpr int kSocketBufferBytes = 4 << 20;
// Sockets on the shared port per receive thread: the system spreads the senders over them by a
// hash, and the more there are, the less two busy senders share one (a socket is served by one
// thread at a time).
constexpr size_t kSocketsPerThread = 4;
// The epoll key of the wake-up that stops the threads; a socket's key is its index.
constexpr uint64_t kStopKey = ~uint64_t{0};

// Turns the forward message in `msg`, whose header is `header` bytes long, into the delivery of
// its payload from `src`, in place: the delivery's 6-byte header overwrites the end of the
// forward's.
ByteView deliveryInPlace(std::span<uint8_t> msg, size_t header, uint32_t src) {
  const size_t at = header - proto::kDeliveryHeaderSize;
  msg[at] = proto::kControlMagic;
  msg[at + 1] = proto::kKindDelivery;
  storeU32(msg.data() + at + 2, src);
  return ByteView(msg).subspan(at);
}

}  // namespace

// One socket of the port with its reader, served by one thread at a time.
struct Relay::port {
  explicit port(net::UdpSocket s) : socket(s), reader(std::move(s)) {}
  net::UdpSocket socket;
  net::UdpReader reader;  // where the kernel coalesces received datagrams, one run per read
};

// One receive thread's own state: its batch of buffers, its credential caches and the datagrams
// it is about to send.
struct Relay::worker {
  struct outgoing {
    ByteView msg;
    net::AddrPort to;
  };

  explicit worker(Registry& registry) : creds(registry) {
    const size_t n = net::UdpSocket::batchSize();
    storage.resize(n, Bytes(65536));
    bufs.assign(storage.begin(), storage.end());
    sizes.resize(n);
    from.resize(n);
    acks.resize(n);
    queued.reserve(n);
  }

  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<net::AddrPort> from;
  std::vector<std::array<uint8_t, proto::kRegAckSize>> acks;  // one per received datagram
  std::vector<outgoing> queued;
  credentials creds;
};

Result<std::vector<net::UdpSocket>> Relay::bindPort(const net::AddrPort& local, size_t threads) {
  std::vector<net::UdpSocket> sockets;
  auto first = net::UdpSocket::bindShared(local);
  if (!first) {
    // A system without a shared port still relays, on one thread.
    auto only = net::UdpSocket::bind(local);
    if (!only) return only.error();
    sockets.push_back(std::move(*only));
    return sockets;
  }
  const net::AddrPort bound(local.addr(), first->localPort());
  sockets.push_back(std::move(*first));
  for (size_t i = 1; i < receiveThreads(threads) * kSocketsPerThread; ++i) {
    auto more = net::UdpSocket::bindShared(bound);
    if (!more) break;  // fewer threads, not no relay
    sockets.push_back(std::move(*more));
  }
  return sockets;
}

Relay::Relay(Registry& registry, std::vector<net::UdpSocket> sockets, size_t threads)
    : registry_(registry),
      sockets_(std::move(sockets)),
      threads_(std::min(sockets_.size(), receiveThreads(threads))) {}

Relay::~Relay() {
  stop();
}

void Relay::start() {
  ready_ = epoll_create1(EPOLL_CLOEXEC);
  stopWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event stop{.events = EPOLLIN, .data = {.u64 = kStopKey}};  // level-triggered: wakes every thread
  (void)epoll_ctl(ready_, EPOLL_CTL_ADD, stopWake_, &stop);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    (void)sockets_[i].setBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
    ports_.push_back(std::make_unique<port>(sockets_[i]));
    epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = i}};
    (void)epoll_ctl(ready_, EPOLL_CTL_ADD, int(sockets_[i].waitHandle()), &ev);
  }
  for (size_t i = 0; i < threads_; ++i)
    receivers_.emplace_back([this] {
      auto w = std::make_unique<worker>(registry_);
      serve(*w);
    });
}

// Each thread takes whichever socket has datagrams waiting. The socket is then its alone (one
// shot) until it has relayed one batch and armed the socket again behind the others that wait:
// a sender's datagrams, which the system always puts on one socket, leave in the order they came,
// and a busy socket takes one turn in the queue at a time, so it cannot hold a thread while the
// others wait.
void Relay::serve(worker& w) {
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(ready_, &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ev.data.u64 == kStopKey) return;
    port& p = *ports_[ev.data.u64];
    do {
      serveBatch(p, w);
    } while (p.reader.holding());
    if (p.socket.closed()) continue;
    epoll_event again{.events = EPOLLIN | EPOLLONESHOT, .data = ev.data};
    (void)epoll_ctl(ready_, EPOLL_CTL_MOD, int(p.socket.waitHandle()), &again);
  }
}

void Relay::serveBatch(port& p, worker& w) {
  auto got = p.reader.receive(w.bufs, w.sizes, w.from);
  if (!got) return;  // closed, or a transient receive error, which ends nothing
  for (size_t i = 0; i < *got; ++i) handleDatagram(w, std::span(w.bufs[i]).first(w.sizes[i]), w.from[i]);
  sendQueued(p.socket, w);
}

void Relay::stop() {
  {
    std::unique_lock lock(tunnelsMu_);
    stopping_ = true;
    for (const auto& t : tunnels_) t->close();
    tunnelsLeft_.wait(lock, [&] { return tunnels_.empty() && tickets_ == 0; });
  }
  if (stopWake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stopWake_, &one, sizeof one);
  }
  for (auto& socket : sockets_) (void)socket.close();  // a thread inside a receive returns
  for (auto& r : receivers_)
    if (r.joinable()) r.join();
  receivers_.clear();
  ports_.clear();
  for (int* fd : {&ready_, &stopWake_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

Relay::TunnelTicket Relay::admitTunnel() {
  std::lock_guard lock(tunnelsMu_);
  if (stopping_) return nullptr;
  ++tickets_;
  // Notified under the lock: once it is released, stop() may return and the relay go.
  return TunnelTicket(this, [](Relay* relay) {
    std::lock_guard lock(relay->tunnelsMu_);
    --relay->tickets_;
    relay->tunnelsLeft_.notify_all();
  });
}

bool Relay::enterTunnel(std::shared_ptr<FrameSink> sink) {
  std::lock_guard lock(tunnelsMu_);
  if (stopping_) return false;
  tunnels_.insert(std::move(sink));
  return true;
}

void Relay::leaveTunnel(const std::shared_ptr<FrameSink>& sink) {
  std::lock_guard lock(tunnelsMu_);
  tunnels_.erase(sink);
  tunnelsLeft_.notify_all();
}

std::optional<Relay::checked> Relay::check(ByteView msg, credentials& creds) {
  const RegistryOptions& o = registry_.options();
  const uint8_t kind = msg[1];
  if (kind == proto::kKindRegistration || kind == proto::kKindForward) {
    if (o.relayAuthOnly) return std::nullopt;
    if (kind == proto::kKindRegistration) {
      auto token = proto::ParseRegistration(msg);
      if (!token) return std::nullopt;
      auto id = creds.tokens.nodeOf(*token);
      if (!id) return std::nullopt;
      return checked{.registration = true, .node = *id};
    }
    auto fwd = proto::ParseForward(msg);
    if (!fwd) return std::nullopt;
    auto id = creds.tokens.nodeOf(fwd->token);
    if (!id) return std::nullopt;
    return checked{.node = *id, .dst = fwd->dst, .header = proto::kForwardHeaderSize};
  }
  if (kind != proto::kKindAuthRegistration && kind != proto::kKindAuthForward) return std::nullopt;
  if (!o.relayAuth) return std::nullopt;
  auto m = proto::ParseAuth(msg);
  if (!m) return std::nullopt;
  crypto::HmacSha256Key* key = creds.keys.keyOf(m->node);
  if (!key || !proto::CheckAuthMac(*key, msg)) return std::nullopt;
  return checked{.registration = kind == proto::kKindAuthRegistration,
                 .node = m->node,
                 .counter = Registry::Counter{m->counter},
                 .dst = m->dst,
                 .header = proto::kAuthForwardHeaderSize};
}

void Relay::handleDatagram(worker& w, std::span<uint8_t> msg, const net::AddrPort& from) {
  if (!proto::IsControl(msg)) return;
  auto m = check(msg, w.creds);
  if (!m) return;
  if (m->registration) {
    if (!registry_.registerUdp(m->node, from, m->counter)) return;
    auto& ack = w.acks[w.queued.size()];
    ack = proto::BuildRegAck(from);
    w.queued.push_back({ack, from});
    return;
  }
  auto route = registry_.forward(m->node, m->dst, m->counter);
  if (!route) return;
  const ByteView delivery = deliveryInPlace(msg, m->header, route->srcId);
  if (route->tunnel) {
    route->tunnel->sendFrame(delivery);
  } else {
    w.queued.push_back({delivery, route->udp});
  }
}

Relay::datagramProbe::datagramProbe(Relay& relay)
    : relay_(relay), w_(std::make_unique<worker>(relay.registry_)) {}

Relay::datagramProbe::~datagramProbe() = default;

std::vector<Relay::datagramProbe::sent> Relay::datagramProbe::handle(std::span<uint8_t> msg,
                                                                     const net::AddrPort& from) {
  w_->queued.clear();
  relay_.handleDatagram(*w_, msg, from);
  std::vector<sent> out;
  for (const auto& q : w_->queued) out.push_back({q.msg, q.to});
  return out;
}

// Sends what the batch produced, in order; datagrams that follow each other to one address go
// out in one system call.
void Relay::sendQueued(const net::UdpSocket& socket, worker& w) {
  std::array<ByteView, 64> run;
  size_t i = 0;
  while (i < w.queued.size()) {
    const net::AddrPort& to = w.queued[i].to;
    size_t n = 0;
    while (i < w.queued.size() && n < run.size() && w.queued[i].to == to) run[n++] = w.queued[i++].msg;
    (void)socket.sendBatch(std::span(run).first(n), to);
  }
  w.queued.clear();
}

void Relay::handleFrame(uint32_t nodeId, std::span<uint8_t> msg, const net::AddrPort& peer, FrameSink& reply,
                        tunnelState& state) {
  if (!proto::IsControl(msg)) return;
  auto m = check(msg, state.creds);
  // A tunnel speaks only for its own node.
  if (!m || m->node != nodeId) return;
  if (m->registration) {
    if (registry_.registerTunnel(nodeId, m->counter)) reply.sendFrame(proto::BuildRegAck(peer));
    return;
  }
  auto route = registry_.forward(nodeId, m->dst, m->counter);
  if (!route) return;
  const ByteView delivery = deliveryInPlace(msg, m->header, route->srcId);
  if (route->tunnel) {
    route->tunnel->sendFrame(delivery);
  } else {
    (void)sockets_.front().sendTo(delivery, route->udp);
  }
}

}  // namespace kavo::coord
