/*
 * Keeps one peer's handshake state, sessions, endpoint and staged outbound packets, each under a
 * mutex of its own. A change of identity discards the handshake under way and bars the current and
 * next sessions from sending; stopping the peer also releases the sessions, staged packets and
 * timers. Session indices live in the core's table, so they are removed there before the state
 * naming them is cleared.
 */
#include "wg/peer.h"

#include "wg/core.h"

namespace kavo::wg {

Peer::Peer(Core& core, const Key32& publicKey) : core_(core), publicKey_(publicKey) {
  handshake.keys.publicKey = publicKey;
  handshake.cookies.setPeer(publicKey);
}

// Wipes keys only: indices and staged packets go back through stop(), which has to run before
// this.
Peer::~Peer() {
  crypto::wipe(handshake.keys.presharedKey);
  crypto::wipe(handshake.keys.staticStatic);
  handshake.hs.clear();
}

void Peer::setPresharedKey(const Key32& psk) {
  std::lock_guard lock(handshakeMu);
  handshake.keys.presharedKey = psk;
}

Key32 Peer::presharedKey() {
  std::lock_guard lock(handshakeMu);
  return handshake.keys.presharedKey;
}

void Peer::setIdentity() {
  {
    std::lock_guard lock(handshakeMu);
    handshake.staticStaticCurrent = false;
    handshake.keys.staticStaticValid = false;
    crypto::wipe(handshake.keys.staticStatic);
    if (handshake.hs.stage == Handshake::Stage::initiationCreated)
      core_.index.remove(handshake.hs.localIndex);
    handshake.hs.clear();
  }
  // Sessions made under the old key stay readable, but we stop sending with them, so the next
  // packet starts a handshake under the new key.
  std::lock_guard lock(keypairsMu);
  if (keypairs.current) keypairs.current->sendingValid = false;
  if (keypairs.next) keypairs.next->sendingValid = false;
}

// setIdentity() clears the flag, so the first call after it computes the secret again and later
// calls reuse it.
const PeerKeys& Peer::keysFor(const Identity& self) {
  if (!handshake.staticStaticCurrent) {
    precomputeStaticStatic(self, handshake.keys);
    handshake.staticStaticCurrent = true;
  }
  return handshake.keys;
}

void Peer::setEndpoint(EndpointPtr ep) {
  std::lock_guard lock(endpointMu_);
  endpoint_ = std::move(ep);
}

// A null endpoint leaves the known one in place.
void Peer::setEndpointIfChanged(const EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard lock(endpointMu_);
  if (endpoint_ != ep) endpoint_ = ep;
}

EndpointPtr Peer::endpoint() {
  std::lock_guard lock(endpointMu_);
  return endpoint_;
}

void Peer::releaseSessions() {
  for (auto* slot : {&keypairs.previous, &keypairs.current, &keypairs.next}) {
    if (*slot) core_.index.remove((*slot)->keys.localIndex);
    slot->reset();
  }
}

void Peer::zeroKeyMaterial() {
  {
    std::lock_guard lock(handshakeMu);
    if (handshake.hs.stage == Handshake::Stage::initiationCreated)
      core_.index.remove(handshake.hs.localIndex);
    handshake.hs.clear();
  }
  std::lock_guard lock(keypairsMu);
  releaseSessions();
}

void Peer::stop() {
  // Cleared first, so that deliverBatch() turns away batches that reach the head from here on.
  alive_.store(false, std::memory_order_release);
  zeroKeyMaterial();
  dropStaged();
  std::lock_guard lock(timersMu_);
  retransmitHandshake_.reset();
  sendKeepalive_.reset();
  newHandshake_.reset();
  zeroKeys_.reset();
  persistentKeepalive_.reset();
}

void Peer::stage(std::span<Packet* const> packets) {
  std::lock_guard lock(stagedMu_);
  for (Packet* p : packets) {
    if (stagedCount_ == kMaxStaged) {
      // Full: the oldest packet makes room, as a router queue would drop it.
      core_.outPool.put(staged_[stagedHead_]);
      stagedHead_ = (stagedHead_ + 1) % kMaxStaged;
      --stagedCount_;
    }
    // With head 5 and 128 staged, slot 5 is freed, head becomes 6 and the count 127, so the new
    // packet lands in (6 + 127) % 128 = 5.
    staged_[(stagedHead_ + stagedCount_++) % kMaxStaged] = p;
  }
}

void Peer::dropStaged() {
  std::lock_guard lock(stagedMu_);
  // The head may stop at any slot, since stage() counts from it.
  for (; stagedCount_ > 0; --stagedCount_) {
    core_.outPool.put(staged_[stagedHead_]);
    stagedHead_ = (stagedHead_ + 1) % kMaxStaged;
  }
}

}  // namespace kavo::wg
