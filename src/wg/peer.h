#pragma once
// One peer: its keys, sessions, endpoint, staged packets, in-order queues, timers and counters.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "wg/cookie.h"
#include "wg/keypair.h"
#include "wg/noise.h"
#include "wg/packet.h"

namespace kavo::wg {

class Core;

// Batches of one direction in the order they were queued, delivered from the head by one thread
// at a time.
struct InOrderQueue {
  std::mutex mu;  // guards ring
  BatchRing ring;
  std::atomic<bool> delivering{false};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Core& core, const Key32& publicKey);
  ~Peer();

  const Key32& publicKey() const { return publicKey_; }

  // Configuration. Callers hold the device's configuration lock.
  void setPresharedKey(const Key32& psk);
  Key32 presharedKey();
  void setIdentity();  // our key changed: forget the static-static DH, expire sessions
  void setEndpoint(EndpointPtr ep);
  EndpointPtr endpoint();
  void setPersistentKeepalive(uint16_t seconds);
  uint16_t persistentKeepalive() const { return keepaliveInterval_.load(); }
  // The peer leaves the device (removed, or the device closes): drops sessions, handshake, staged
  // packets and timers. Batches still in flight are dropped when they reach the head.
  void stop();
  bool alive() const { return alive_.load(std::memory_order_acquire); }

  // Statistics.
  uint64_t rxBytes() const { return rxBytes_.load(std::memory_order_relaxed); }
  uint64_t txBytes() const { return txBytes_.load(std::memory_order_relaxed); }
  int64_t lastHandshakeNanos() const { return lastHandshakeNanos_.load(std::memory_order_relaxed); }

  // Outbound data path (peer_send.cpp).
  void stage(std::span<Packet* const> packets);  // takes ownership
  void sendStaged();
  void sendKeepalive();
  void deliverOutbound();  // sends finished batches at the head of the outbound queue
  // Sends one handshake message or other datagram built outside the data path. On the timer
  // thread it is gathered with the others of the wake (timer_sends.h).
  void sendDatagram(std::span<const uint8_t> datagram);
  // Counts a datagram that went out, or logs why it did not.
  void sendSettled(std::span<const uint8_t> datagram, const Endpoint& to, const Result<void>& sent);

  // Inbound data path (peer_receive.cpp).
  // b holds decrypt work of this peer; it goes to the workers or, when small, is done at once on
  // this thread (Core::shouldProcessHere).
  void queueInbound(Batch* b);
  void deliverInbound();  // checks and writes finished batches at the head to the Tun

  // Handshakes (handshake.cpp).
  void sendInitiation(bool retry);
  // The results of a handshake the device has just completed. Needs handshakeMu, so that the
  // sessions of one peer's handshakes are installed in the order the handshakes were accepted.
  void installSession(const SessionKeys& keys);

  // Timers (timers.cpp). runTimers fires what is due and schedules the next wake.
  void runTimers(MonoTime now);
  // With a persistent keepalive: a keepalive (or the handshake it needs) goes out from the timer
  // thread at once. The configuration uses it, so that it never sends on the caller's thread.
  void keepaliveSoon();
  void onDataSent();
  void onDataReceived();
  void onAuthenticatedSent();
  void onAuthenticatedReceived();
  void onAuthenticatedTraversal();
  void onHandshakeInitiated();
  void onHandshakeComplete();
  void onSessionDerived();

  // The handshake state, shared with the device's handshake workers.
  struct HandshakeState {
    PeerKeys keys;                     // its staticStatic is read through keysFor
    bool staticStaticCurrent = false;  // keys.staticStatic belongs to the device's identity
    Handshake hs;
    CookieGenerator cookies;
    std::optional<MonoTime> lastInitiationSent;
    std::optional<MonoTime> lastInitiationAccepted;
    Timestamp latestTimestamp{};  // of the initiations we accepted
  };
  std::mutex handshakeMu;  // guards handshake
  HandshakeState handshake;
  // The handshake keys under our identity `self`, with the static-static DH computed at the first
  // handshake that needs it rather than when the peer is configured: a map of many peers is then
  // applied without an X25519 per peer. Needs the device's peersMu (for `self`) and handshakeMu.
  const PeerKeys& keysFor(const Identity& self);

  std::mutex keypairsMu;  // guards keypairs
  Keypairs keypairs;

  void addRxBytes(uint64_t n) { rxBytes_.fetch_add(n, std::memory_order_relaxed); }
  void addTxBytes(uint64_t n) { txBytes_.fetch_add(n, std::memory_order_relaxed); }
  void setEndpointIfChanged(const EndpointPtr& ep);

 private:
  friend class Core;
  static constexpr size_t kMaxStaged = 128;

  void dropStaged();
  // Moves the keypair we just received with into the current slot if it was the next one.
  bool confirmNext(const std::shared_ptr<Keypair>& kp);
  void deliverBatch(Batch& b);  // one finished inbound batch, in order
  void keepKeyFreshAfterReceive(const Keypair& kp);
  void releaseSessions();  // needs keypairsMu; removes the indices
  bool sendBatches(std::span<Batch* const> batches);
  void zeroKeyMaterial();
  void expireRetransmit(MonoTime now);
  void sendGatheredFirst();  // sends what the timer thread gathered before other sends of this thread
  void armTimer(std::optional<MonoTime>& t, MonoTime at);  // needs timersMu_
  void wakeAt(MonoTime at);                                // needs timersMu_

  Core& core_;
  const Key32 publicKey_;
  std::atomic<bool> alive_{true};

  std::mutex stagedMu_;  // guards staged_ (and makes counter order match queue order)
  std::array<Packet*, kMaxStaged> staged_{};
  size_t stagedHead_ = 0, stagedCount_ = 0;

  InOrderQueue outbound_, inbound_;

  std::mutex endpointMu_;  // guards endpoint_
  EndpointPtr endpoint_;

  std::atomic<uint16_t> keepaliveInterval_{0};
  std::atomic<uint64_t> rxBytes_{0}, txBytes_{0};
  std::atomic<int64_t> lastHandshakeNanos_{0};

  std::mutex timersMu_;  // guards the timer fields below
  std::optional<MonoTime> greet_, retransmitHandshake_, sendKeepalive_, newHandshake_, zeroKeys_,
      persistentKeepalive_;
  std::optional<MonoTime> wake_;  // the earliest wake asked of the timer thread and not yet come
  int handshakeAttempts_ = 0;
  bool needAnotherKeepalive_ = false;
  bool sentLastMinuteHandshake_ = false;
};

}  // namespace kavo::wg
