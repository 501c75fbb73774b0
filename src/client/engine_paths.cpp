// The engine's side of path discovery: the main loop's maintenance pass and the transport's
// control callback take the state lock around PathTable, then send the probes, write the device
// (under the write lock) and log once the state lock is released. The pass first tells the table
// which peers sent WireGuard data through the relay since the last one. The same callback takes the
// server's acknowledgements, which tell this node its public address.

#include "base/log.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

void sendAll(muxBind& bind, const std::vector<OutgoingProbe>& probes) {
  for (const auto& p : probes) (void)bind.sendRaw(p.pkt, p.to);  // a failed probe is retried next pass
}

void logAll(const std::vector<std::string>& notes) {
  for (const auto& note : notes) log::write(note);
}

}  // namespace

void Engine::maintainPaths() {
  PathPass pass;
  std::shared_ptr<muxBind> bind;
  std::shared_ptr<wgDevice> dev;
  std::lock_guard write(writeMu_);  // the pass's batch follows the map's batches in order
  const std::vector<uint32_t> heard = heard_->take();
  {
    std::lock_guard lock(mu_);
    if (!bind_ || !netmap_) return;
    bind = bind_;
    dev = dev_;
    for (uint32_t id : heard) paths_.heardFrom(id);
    pass = paths_.maintain(now(), cfg_.NodeID);
  }
  logAll(pass.notes);
  sendAll(*bind, pass.pings);
  if (pass.deviceConfig.empty() || !dev) return;
  if (auto r = dev->IpcSet(pass.deviceConfig); !r) log::printf("wireguard: {}", r.error());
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

// The probe is checked outside the state lock; only the table's update runs under it.
void Engine::onProbe(ByteView datagram, const net::AddrPort& from) {
  const auto sender = proto::ProbeSender(datagram);
  if (!sender) return;
  Bytes key;
  uint32_t self = 0;
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    key = paths_.keyFor(*sender);
    self = cfg_.NodeID;
    bind = bind_;
  }
  if (key.empty() || !bind) return;
  auto probe = proto::ParseDisco(key, datagram);
  if (!probe || probe->to != self) return;

  if (probe->kind == proto::kKindPing) {
    std::vector<OutgoingProbe> answers;
    {
      std::lock_guard lock(mu_);
      answers = paths_.onPing(*probe, key, from, now());
    }
    sendAll(*bind, answers);
    return;
  }
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mu_);
    notes = paths_.onPong(*probe, from, now());
  }
  logAll(notes);
}

}  // namespace kavo::client
