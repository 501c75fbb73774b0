// The protocol's timers for one peer. Events from the data path arm or cancel deadlines; the
// peer asks the device's timer thread for a wake at its earliest deadline, and at that wake
// runTimers fires what is due and asks for the next one.

#include <random>

#include "wg/core.h"
#include "wg/peer.h"
#include "wg/timer_jitter.h"

namespace kavo::wg {
namespace {

constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);

uint32_t jitterDraw() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return uint32_t(rng());
}

bool due(std::optional<MonoTime>& t, MonoTime now) {
  if (!t || *t > now) return false;
  t.reset();
  return true;
}

}  // namespace

void Peer::armTimer(std::optional<MonoTime>& t, MonoTime at) {
  t = at;
  wakeAt(at);
}

void Peer::wakeAt(MonoTime at) {
  // Only a deadline earlier than the one already asked for needs a word with the timer thread; a
  // later one is found when that wake comes, so a busy data path pushing its deadlines on costs
  // nothing here.
  if (wake_ && *wake_ <= at) return;
  wake_ = at;
  core_.scheduleTimer(weak_from_this(), at);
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
  wakeAt(*persistentKeepalive_);
}

void Peer::keepaliveSoon() {
  std::lock_guard lock(timersMu_);
  armTimer(greet_, core_.now());
}

void Peer::onHandshakeInitiated() {
  std::lock_guard lock(timersMu_);
  sendKeepalive_.reset();
  armTimer(retransmitHandshake_, retransmitDeadline(core_.now(), jitterDraw()));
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

void Peer::runTimers(MonoTime now) {
  bool retransmit, keepalive, rehandshake, zero, persistent, greet;
  {
    std::lock_guard lock(timersMu_);
    if (wake_ && *wake_ <= now) wake_.reset();  // this is that wake (or an earlier, stale one)
    greet = due(greet_, now);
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
    if ((persistent || greet) && keepaliveInterval_.load() > 0) sendKeepalive();
  }
  std::lock_guard lock(timersMu_);
  MonoTime next = MonoTime::max();
  for (auto* t :
       {&greet_, &retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeys_, &persistentKeepalive_})
    if (*t) next = std::min(next, **t);
  if (next != MonoTime::max()) wakeAt(next);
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
