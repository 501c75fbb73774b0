// The inbound data path of a peer: decrypted batches are checked in order (replay window, session
// age, the inner source address) and written to the Tun.

#include "wg/core.h"
#include "wg/ip.h"
#include "wg/peer.h"

namespace kavo::wg {

void Peer::queueInbound(Batch* b) {
  {
    std::lock_guard lock(inbound_.mu);
    inbound_.ring.push(b);
  }
  if (Core::shouldProcessHere(*b))
    core_.process(b);
  else
    core_.work.push(b);
}

bool Peer::confirmNext(const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lock(keypairsMu);
  if (keypairs.next != kp) return false;
  if (keypairs.previous) core_.index.remove(keypairs.previous->keys.localIndex);
  keypairs.previous = std::move(keypairs.current);
  keypairs.current = std::move(keypairs.next);
  return true;
}

void Peer::deliverInbound() {
  for (;;) {
    if (inbound_.delivering.exchange(true)) return;
    for (;;) {
      Batch* b = nullptr;
      {
        std::lock_guard lock(inbound_.mu);
        if (!inbound_.ring.empty() && inbound_.ring.front()->done.load()) b = inbound_.ring.pop();
      }
      if (!b) break;
      deliverBatch(*b);
      core_.inPool.put(b->items());
      core_.batches.put(b);
    }
    inbound_.delivering.store(false);
    std::lock_guard lock(inbound_.mu);
    if (inbound_.ring.empty() || !inbound_.ring.front()->done.load()) return;
  }
}

void Peer::deliverBatch(Batch& b) {
  if (!alive()) return;
  Keypair& kp = *b.keypair;
  const MonoTime now = core_.now();
  if (now - kp.created >= kRejectAfterTime) return;

  std::array<std::span<const uint8_t>, Batch::kMax> writes;
  size_t nWrites = 0;
  bool authenticated = false, data = false;
  uint64_t bytes = 0;
  EndpointPtr from;
  {
    // One shared hold of the peer table for the whole batch's source checks.
    std::shared_lock lock(core_.peersMu);
    for (Packet* p : b.items()) {
      if (p->dropped || !kp.replay.accept(p->counter)) continue;
      authenticated = true;
      bytes += p->len + kTransportMinSize;
      from = p->from;
      if (p->len == 0) continue;  // a keepalive
      IPHeader ip = parseIPHeader(p->content());
      // The inner source must be an address this peer owns, or the packet is a forgery of sorts.
      if (!ip.valid || core_.route(ip.source) != this) continue;
      if (core_.broadcast.matches(ip.destination)) core_.broadcast.countReceived();
      data = true;
      writes[nWrites++] = p->content().first(ip.length);
    }
  }
  if (!authenticated) return;

  addRxBytes(bytes);
  setEndpointIfChanged(from);
  if (confirmNext(b.keypair)) {
    // The initiator used the session we answered: it is ours now, and what waited can go.
    onHandshakeComplete();
    sendStaged();
  }
  onAuthenticatedReceived();
  onAuthenticatedTraversal();
  if (data) onDataReceived();
  keepKeyFreshAfterReceive(kp);

  if (nWrites > 0) {
    auto r = core_.tun->Write({writes.data(), nWrites});
    if (!r && !errorIs(r.error(), errClosed))
      core_.logError(fmt::format("escritura en el TUN: {}", r.error()));
  }
}

void Peer::keepKeyFreshAfterReceive(const Keypair& kp) {
  // An initiator that only receives would let its session run out: renew it shortly before.
  if (!kp.keys.initiator) return;
  {
    std::lock_guard lock(keypairsMu);
    if (keypairs.current.get() != &kp) return;
  }
  if (core_.now() - kp.created < kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) return;
  {
    std::lock_guard lock(timersMu_);
    if (sentLastMinuteHandshake_) return;
    sentLastMinuteHandshake_ = true;
  }
  sendInitiation(false);
}

}  // namespace kavo::wg
