// Handshake messages: sending initiations, and the handshake workers' handling of initiations,
// responses and cookie replies, with the MAC and load checks in front.

#include <cstring>

#include "wg/core.h"
#include "wg/peer.h"

namespace kavo::wg {
namespace {

// A peer may not make us run the responder's DH more often than this.
constexpr auto kMinInitiationInterval = std::chrono::milliseconds(20);
// Once under load, the device stays so this long: a flood that pauses does not reset the demand
// for cookies.
constexpr auto kUnderLoadLinger = std::chrono::seconds(1);

}  // namespace

void Peer::sendInitiation(bool retry) {
  if (!alive()) return;
  const MonoTime now = core_.now();
  if (!retry) {
    std::lock_guard lock(timersMu_);
    handshakeAttempts_ = 0;
  }
  std::array<uint8_t, kInitiationSize> msg;
  {
    std::shared_lock peers(core_.peersMu);
    std::lock_guard lock(handshakeMu);
    auto& st = handshake;
    if (!alive()) return;  // stop() may have run since the check above; it takes this lock
    if (st.lastInitiationSent && now - *st.lastInitiationSent < kRekeyTimeout) return;
    st.lastInitiationSent = now;
    // A retry takes a fresh sender index in the place of the last one.
    const auto index = st.hs.stage == Handshake::Stage::initiationCreated
                           ? core_.index.renew(st.hs.localIndex, shared_from_this())
                           : core_.index.add(shared_from_this());
    if (!index) {  // no random source: no initiation; the timers try again
      st.hs.clear();
      return;
    }
    auto made = createInitiation(core_.identity, keysFor(core_.identity), st.hs, *index,
                                 tai64n(core_.wallNanos()), msg);
    if (!made) {
      core_.index.remove(*index);
      st.hs.clear();
      return;
    }
    st.cookies.addMacs(msg, now);
  }
  onAuthenticatedTraversal();
  onAuthenticatedSent();
  onHandshakeInitiated();
  sendDatagram(msg);
}

void Peer::installSession(const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>(keys, core_.now());
  core_.index.attach(keys.localIndex, kp);
  std::lock_guard lock(keypairsMu);
  if (!alive()) {
    // Removed while the handshake ran: stop() has released the sessions, this one goes too.
    core_.index.remove(keys.localIndex);
    return;
  }
  auto drop = [&](std::shared_ptr<Keypair>& slot) {
    if (slot) core_.index.remove(slot->keys.localIndex);
    slot.reset();
  };
  if (keys.initiator) {
    // Ours is usable at once. An unconfirmed session we answered becomes the previous one.
    drop(keypairs.previous);
    if (keypairs.next) {
      keypairs.previous = std::move(keypairs.next);
      drop(keypairs.current);
    } else {
      keypairs.previous = std::move(keypairs.current);
    }
    keypairs.current = std::move(kp);
  } else {
    // Ours waits for the initiator's first packet; current stays in use until then.
    drop(keypairs.next);
    drop(keypairs.previous);
    keypairs.next = std::move(kp);
  }
}

bool Core::passesLoadCheck(Packet* p, bool underLoad) {
  auto msg = p->content();
  if (!cookieChecker.checkMac1(msg)) return false;
  if (!underLoad) return true;
  const auto source = p->from->DstToBytes();
  const MonoTime t = now();
  if (!cookieChecker.checkMac2(msg, source, t)) {
    std::array<uint8_t, kCookieReplySize> reply;
    if (cookieChecker.makeReply(msg, source, t, reply)) {
      std::span<const uint8_t> one[] = {reply};
      (void)bind->Send(one, *p->from);
    }
    return false;
  }
  return rateLimiter.allow(p->from->DstIP(), t);
}

void Core::handleHandshakeMessage(Packet* p) {
  // Under load while the queue holds many messages, and for a while after.
  const MonoTime t = now();
  if (handshakes.size() + 1 >= underLoadThreshold)
    lastUnderLoad_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  const MonoTime::rep last = lastUnderLoad_.load(std::memory_order_relaxed);
  const bool underLoad = last != kNeverUnderLoad && t - MonoTime(MonoTime::duration(last)) < kUnderLoadLinger;

  switch (p->content()[0]) {
    case kTypeInitiation:
      consumeInitiation(p, underLoad);
      break;
    case kTypeResponse:
      consumeResponse(p, underLoad);
      break;
    case kTypeCookieReply:
      consumeCookieReply(p);
      break;
  }
}

void Core::consumeInitiation(Packet* p, bool underLoad) {
  if (!passesLoadCheck(p, underLoad)) return;
  auto msg = p->content();
  InitiationInProgress in;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(peersMu);
    auto begun = beginInitiation(identity, msg);
    if (!begun) return;
    in = *begun;
    auto it = peers.find(in.remoteStatic);
    if (it == peers.end()) return;
    peer = it->second;
  }

  const MonoTime t = now();
  std::array<uint8_t, kResponseSize> response;
  SessionKeys keys;
  {
    std::shared_lock peersLock(peersMu);
    std::lock_guard lock(peer->handshakeMu);
    auto& st = peer->handshake;
    if (!peer->alive()) return;
    auto ts = finishInitiation(in, peer->keysFor(identity), msg);
    if (!ts) return;
    // A timestamp no newer than the last accepted one is a replay; too frequent is a flood.
    if (std::memcmp(ts->data(), st.latestTimestamp.data(), ts->size()) <= 0) return;
    if (st.lastInitiationAccepted && t - *st.lastInitiationAccepted < kMinInitiationInterval) return;
    st.latestTimestamp = *ts;
    st.lastInitiationAccepted = t;
    if (st.hs.stage == Handshake::Stage::initiationCreated) index.remove(st.hs.localIndex);
    acceptInitiation(in, st.hs);
    const auto local = index.add(peer);
    if (!local) return;  // no random source: no response, as for a response that cannot be made
    auto made = createResponse(st.keys, st.hs, *local, response);
    if (!made) {
      index.remove(*local);
      return;
    }
    keys = *made;
    st.cookies.addMacs(response, t);
    // Under the handshake lock: a later initiation of this peer, on another worker, installs its
    // session after this one, never before.
    peer->installSession(keys);
  }

  peer->setEndpointIfChanged(p->from);
  peer->addRxBytes(msg.size());
  peer->onAuthenticatedReceived();
  peer->onAuthenticatedTraversal();
  peer->onSessionDerived();
  peer->onAuthenticatedTraversal();
  peer->onAuthenticatedSent();
  peer->sendDatagram(response);
  crypto::wipe(keys.send);
  crypto::wipe(keys.receive);
}

void Core::consumeResponse(Packet* p, bool underLoad) {
  if (!passesLoadCheck(p, underLoad)) return;
  auto msg = p->content();
  IndexTable::Entry e = index.lookup(receiverIndex(msg));
  if (!e.peer || e.keypair) return;
  Peer& peer = *e.peer;
  SessionKeys keys;
  {
    std::shared_lock lock(peersMu);
    std::lock_guard hsLock(peer.handshakeMu);
    auto done = wg::consumeResponse(identity, peer.handshake.keys, peer.handshake.hs, msg);
    if (!done) return;
    keys = *done;
    peer.installSession(keys);  // under the handshake lock, as for an initiation
  }

  peer.setEndpointIfChanged(p->from);
  peer.addRxBytes(msg.size());
  peer.onAuthenticatedReceived();
  peer.onAuthenticatedTraversal();
  peer.onSessionDerived();
  peer.onHandshakeComplete();
  crypto::wipe(keys.send);
  crypto::wipe(keys.receive);
  // The responder waits for our first packet before using the session: send one now.
  peer.sendKeepalive();
}

void Core::consumeCookieReply(Packet* p) {
  auto msg = p->content();
  IndexTable::Entry e = index.lookup(loadLE32(&msg[kCookieReceiverOff]));
  if (!e.peer) return;
  std::lock_guard lock(e.peer->handshakeMu);
  e.peer->handshake.cookies.consumeReply(msg, now());
}

}  // namespace kavo::wg
