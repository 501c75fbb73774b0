// Direct path discovery: signed pings to each online peer's candidate addresses; the first address
// that answers becomes the peer's path, a clearly faster one replaces it, and a path that stops
// answering gives way to the relay again. The same control handler takes the server's
// acknowledgements, which tell this node its public address.
//
// Nothing is sent and the device is not touched while the state lock is held: pings and pongs
// are collected under it and sent after it is released.

#include "client/paths.h"

#include <algorithm>

#include "base/log.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "crypto/crypto.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingStale = 10s;       // a pending ping older than this is forgotten
constexpr auto kDirectPingEvery = 5s;  // probing of an established direct path
constexpr auto kDirectLost = 16s;      // no pong over the direct path for longer: back to relay
constexpr auto kRewriteEvery = 10s;    // the endpoint is written again at least this often
constexpr auto kSwitchMargin = 2ms;    // how much faster another path must answer to win

// A probe waiting to be sent once the state lock is released.
struct send {
  Bytes pkt;
  net::AddrPort to;
};

uint64_t newProbeId() {
  uint8_t b[8] = {};
  (void)crypto::randomBytes(b);
  return loadU64(b);
}

std::string relayEndpoint(uint32_t id) {
  return fmt::format("relay:{}", id);
}

void sendAll(muxBind& bind, const std::vector<send>& sends) {
  for (const auto& s : sends) (void)bind.sendRaw(s.pkt, s.to);  // a failed probe is retried next pass
}

}  // namespace

std::vector<net::AddrPort> candidates(const proto::Peer& info, const std::optional<net::AddrPort>& learned) {
  std::vector<net::AddrPort> out;
  auto add = [&out](const net::AddrPort& ap) {
    if (std::find(out.begin(), out.end(), ap) == out.end()) out.push_back(ap);
  };
  auto addText = [&add](std::string_view text) {
    if (auto ap = net::AddrPort::parse(text)) add(net::AddrPort(ap->addr().unmap(), ap->port()));
  };
  addText(info.PublicEP);
  if (learned) add(*learned);
  for (const auto& local : info.LocalEPs) addText(local);
  return out;
}

std::string shortDuration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

void Engine::maintainPaths() {
  std::vector<send> sends;
  std::string text;
  std::shared_ptr<muxBind> bind;
  std::shared_ptr<wgDevice> dev;
  {
    std::lock_guard lock(mu_);
    if (!bind_ || !netmap_) return;
    bind = bind_;
    dev = dev_;
    const uint32_t self = cfg_.NodeID;
    const auto t = now();
    std::erase_if(pings_, [t](const auto& entry) { return t - entry.second.sent > kPingStale; });

    for (auto& [id, peer] : peers_) {
      if (peer.direct && t - peer.lastPong > kDirectLost) {
        log::printf("par {}: ruta directa perdida, se usa relay", peer.info.Name);
        peer.direct.reset();
      }

      if (peer.info.Online) {
        std::vector<net::AddrPort> targets;
        if (!peer.direct)
          targets = candidates(peer.info, peer.learned);
        else if (t - peer.lastPing >= kDirectPingEvery)
          targets.push_back(*peer.direct);
        if (!targets.empty()) peer.lastPing = t;
        const Bytes& key = peer.disco.empty() ? disco_ : peer.disco;
        for (const auto& target : targets) {
          const uint64_t probe = newProbeId();
          pings_[probe] = pendingPing{id, target, t};
          sends.push_back({proto::BuildDisco(key, proto::kKindPing, self, id, probe), target});
        }
      }

      const std::string desired = peer.direct ? peer.direct->toString() : relayEndpoint(id);
      if (desired != peer.applied || t - peer.appliedAt >= kRewriteEvery) {
        if (desired != peer.applied)
          log::printf("par {} ({}): ruta -> {}", peer.info.Name, peer.info.IP, desired);
        text += fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", peer.hexKey, desired);
        peer.applied = desired;
        peer.appliedAt = t;
      }
    }
  }

  sendAll(*bind, sends);
  if (text.empty() || !dev) return;
  if (auto r = dev->IpcSet(text); !r) log::printf("wireguard: {}", r.error());
}

void Engine::onControl(ByteView datagram, const net::AddrPort& from) {
  if (datagram.size() < 2) return;
  switch (datagram[1]) {
    case proto::kKindRegAck:
      onRegAck(datagram, from);
      return;
    case proto::kKindPing:
    case proto::kKindPong:
      onProbe(datagram, from);
      return;
    default:
      return;  // a kind nobody handles
  }
}

void Engine::onRegAck(ByteView datagram, const net::AddrPort& from) {
  auto seen = proto::ParseRegAck(datagram);
  if (!seen) return;
  std::lock_guard lock(mu_);
  if (bind_) {
    // Only the server can tell this node its public address.
    auto server = bind_->server();
    if (!server || *server != from) return;
  }
  if (*seen != publicEP_) log::printf("dirección pública vista por el servidor: {}", *seen);
  publicEP_ = *seen;
  regAt_ = now();
  warn_.clear();
}

void Engine::onProbe(ByteView datagram, const net::AddrPort& from) {
  if (datagram.size() < proto::kDiscoSize) return;
  const uint32_t sender = loadU32(datagram.data() + 2);
  Bytes key;
  uint32_t self = 0;
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(sender);
    key = it != peers_.end() && !it->second.disco.empty() ? it->second.disco : disco_;
    self = cfg_.NodeID;
    bind = bind_;
  }
  if (key.empty() || !bind) return;
  auto probe = proto::ParseDisco(key, datagram);
  if (!probe || probe->to != self) return;
  if (probe->kind == proto::kKindPing)
    onPing(*probe, key, from, *bind);
  else
    onPong(*probe, from);
}

void Engine::onPing(const proto::Disco& ping, const Bytes& key, const net::AddrPort& from, muxBind& bind) {
  std::optional<uint64_t> ownProbe;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(ping.from);
    if (it == peers_.end()) return;  // not in our map: no answer
    peerState& peer = it->second;
    if (!peer.direct) {
      // The peer got through from `from`: ping back there at once, since that is the likeliest
      // way through both NATs.
      peer.learned = from;
      ownProbe = newProbeId();
      pings_[*ownProbe] = pendingPing{ping.from, from, now()};
    }
  }
  (void)bind.sendRaw(proto::BuildDisco(key, proto::kKindPong, ping.to, ping.from, ping.probeId), from);
  if (ownProbe)
    (void)bind.sendRaw(proto::BuildDisco(key, proto::kKindPing, ping.to, ping.from, *ownProbe), from);
}

void Engine::onPong(const proto::Disco& pong, const net::AddrPort& from) {
  std::lock_guard lock(mu_);
  auto pending = pings_.find(pong.probeId);
  if (pending == pings_.end() || pending->second.peer != pong.from) return;
  const auto sent = pending->second.sent;
  pings_.erase(pending);
  auto it = peers_.find(pong.from);
  if (it == peers_.end()) return;
  peerState& peer = it->second;
  const auto t = now();
  const auto rtt = t - sent;
  if (!peer.direct || *peer.direct == from || rtt + kSwitchMargin < peer.rtt) {
    if (peer.direct != from)
      log::printf("par {}: ruta directa encontrada {} ({})", peer.info.Name, from, shortDuration(rtt));
    peer.direct = from;
    peer.rtt = rtt;
  }
  if (peer.direct == from) peer.lastPong = t;
}

}  // namespace kavo::client
