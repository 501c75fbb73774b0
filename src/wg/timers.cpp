// The protocol's timers for one peer. Events from the data path arm or cancel deadlines; the
// device's timer thread calls runTimers, which fires what is due.

#include <random>

#include "wg/core.h"
#include "wg/peer.h"

namespace kavo::wg {
namespace {

constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);

std::chrono::milliseconds jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int>(0, int(kRekeyTimeoutJitterMax.count()))(rng));
}

bool due(std::optional<MonoTime>& t, MonoTime now) {
  if (!t || *t > now) return false;
  t.reset();
  return true;
}

}  // namespace

void Peer::armTimer(std::optional<MonoTime>& t, MonoTime at) {
  t = at;
  core_.timerArmed(at);
}

void Peer::onDataSent() {
  // Data went out: if nothing comes back in a while, the session may be dead; try a new one.
  std::lock_guard lock(timersMu_);
  if (!newHandshake_) armTimer(newHandshake_, core_.now() + kKeepaliveTimeout + kRekeyTimeout);
}

void Peer::onDataReceived() {
  // Data came in: answer with a keepalive unless we send something ourselves soon.
  std::lock_guard lock(timersMu_);
  if (!sendKeepalive_)
    armTimer(sendKeepalive_, core_.now() + kKeepaliveTimeout);
  else
    needAnotherKeepalive_ = true;
}

void Peer::onAuthenticatedSent() {
  std::lock_guard lock(timersMu_);
  sendKeepalive_.reset();
}

void Peer::onAuthenticatedReceived() {
  std::lock_guard lock(timersMu_);
  newHandshake_.reset();
}

void Peer::onAuthenticatedTraversal() {
  const uint16_t interval = keepaliveInterval_.load(std::memory_order_relaxed);
  if (interval == 0) return;
  std::lock_guard lock(timersMu_);
  // Every packet pushes the deadline later; the timer thread is only woken if it sleeps longer.
  persistentKeepalive_ = core_.now() + std::chrono::seconds(interval);
  core_.timerArmed(*persistentKeepalive_);
}

void Peer::onHandshakeInitiated() {
  std::lock_guard lock(timersMu_);
  sendKeepalive_.reset();
  armTimer(retransmitHandshake_, core_.now() + kRekeyTimeout + jitter());
}

void Peer::onHandshakeComplete() {
  {
    std::lock_guard lock(timersMu_);
    retransmitHandshake_.reset();
    handshakeAttempts_ = 0;
    sentLastMinuteHandshake_ = false;
  }
  lastHandshakeNanos_.store(core_.wallNanos(), std::memory_order_relaxed);
}

void Peer::onSessionDerived() {
  std::lock_guard lock(timersMu_);
  armTimer(zeroKeys_, core_.now() + 3 * kRejectAfterTime);
}

void Peer::setPersistentKeepalive(uint16_t seconds) {
  keepaliveInterval_.store(seconds);
  std::lock_guard lock(timersMu_);
  if (seconds == 0) persistentKeepalive_.reset();
}

MonoTime Peer::runTimers(MonoTime now) {
  bool retransmit, keepalive, rehandshake, zero, persistent;
  {
    std::lock_guard lock(timersMu_);
    retransmit = due(retransmitHandshake_, now);
    keepalive = due(sendKeepalive_, now);
    rehandshake = due(newHandshake_, now);
    zero = due(zeroKeys_, now);
    persistent = due(persistentKeepalive_, now);
  }
  if (alive()) {
    if (retransmit) expireRetransmit(now);
    if (keepalive) {
      sendKeepalive();
      std::lock_guard lock(timersMu_);
      if (needAnotherKeepalive_) {
        needAnotherKeepalive_ = false;
        armTimer(sendKeepalive_, now + kKeepaliveTimeout);
      }
    }
    if (rehandshake) {
      if (auto ep = endpoint()) ep->ClearSrc();
      sendInitiation(false);
    }
    if (zero) zeroKeyMaterial();
    if (persistent && keepaliveInterval_.load() > 0) sendKeepalive();
  }
  std::lock_guard lock(timersMu_);
  MonoTime next = MonoTime::max();
  for (auto* t : {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeys_, &persistentKeepalive_})
    if (*t) next = std::min(next, **t);
  return next;
}

void Peer::expireRetransmit(MonoTime now) {
  bool giveUp;
  {
    std::lock_guard lock(timersMu_);
    giveUp = handshakeAttempts_ >= kMaxHandshakeAttempts;
    if (giveUp) {
      // Tried for REKEY_ATTEMPT_TIME: stop until there is something new to send.
      sendKeepalive_.reset();
      if (!zeroKeys_) armTimer(zeroKeys_, now + 3 * kRejectAfterTime);
    } else {
      ++handshakeAttempts_;
    }
  }
  if (giveUp) {
    dropStaged();
    return;
  }
  if (auto ep = endpoint()) ep->ClearSrc();
  sendInitiation(true);
}

}  // namespace kavo::wg
