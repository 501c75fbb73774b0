#include "relay.h"

#include "proto/control.h"

namespace kavo::coord {

Relay::Relay(Registry& registry, net::UdpSocket socket) : registry_(registry), socket_(std::move(socket)) {}

Relay::~Relay() {
  stop();
}

void Relay::start() {
  receiver_ = std::thread([this] {
    Bytes buf(65536);
    for (;;) {
      auto got = socket_.receiveFrom(buf);
      if (!got) {
        if (socket_.closed()) return;
        continue;  // a transient receive error ends nothing
      }
      handleDatagram(ByteView(buf).first(got->size), got->from);
    }
  });
}

void Relay::stop() {
  {
    std::unique_lock lock(tunnelsMu_);
    stopping_ = true;
    for (const auto& t : tunnels_) t->close();
    tunnelsLeft_.wait(lock, [&] { return tunnels_.empty(); });
  }
  (void)socket_.close();
  if (receiver_.joinable()) receiver_.join();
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

void Relay::handleDatagram(ByteView msg, const net::AddrPort& from) {
  if (!proto::IsControl(msg)) return;
  if (msg[1] == proto::kKindRegistration) {
    auto token = proto::ParseRegistration(msg);
    if (!token || !registry_.registerUdp(*token, from)) return;
    (void)socket_.sendTo(proto::BuildRegAck(from), from);
  } else if (msg[1] == proto::kKindForward) {
    auto fwd = proto::ParseForward(msg);
    if (!fwd) return;
    if (auto route = registry_.forward(fwd->token, fwd->dst)) deliver(*route, fwd->payload);
  }
}

void Relay::handleFrame(uint32_t nodeId, ByteView msg, const net::AddrPort& peer, FrameSink& reply) {
  if (!proto::IsControl(msg)) return;
  if (msg[1] == proto::kKindRegistration) {
    auto token = proto::ParseRegistration(msg);
    if (!token || !registry_.registerTunnel(nodeId, *token)) return;
    reply.sendFrame(proto::BuildRegAck(peer));
  } else if (msg[1] == proto::kKindForward) {
    auto fwd = proto::ParseForward(msg);
    if (!fwd) return;
    if (auto route = registry_.forward(fwd->token, fwd->dst, nodeId)) deliver(*route, fwd->payload);
  }
}

void Relay::deliver(const Route& route, ByteView payload) {
  Bytes buf(proto::kDeliveryHeaderSize + payload.size());
  auto msg = proto::BuildDelivery(route.srcId, payload, buf);
  if (!msg) return;
  if (route.tunnel) {
    route.tunnel->sendFrame(*msg);
  } else {
    (void)socket_.sendTo(*msg, route.udp);
  }
}

}  // namespace kavo::coord
