// The outbound data path of a peer: staged packets become counted batches, the crypto workers
// encrypt them, and the finished batches leave in order.

#include "wg/core.h"
#include "wg/peer.h"
#include "wg/timer_sends.h"

namespace kavo::wg {
namespace {

bool usableForSending(const Keypair* kp, MonoTime now, uint64_t rejectAfterMessages) {
  return kp && kp->sendingValid.load(std::memory_order_relaxed) && now - kp->created < kRejectAfterTime &&
         kp->sendCounter.load(std::memory_order_relaxed) < rejectAfterMessages;
}

}  // namespace

void Peer::sendStaged() {
  if (!alive()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lock(keypairsMu);
    kp = keypairs.current;
  }
  const MonoTime now = core_.now();
  if (!usableForSending(kp.get(), now, core_.options.rejectAfterMessages)) {
    bool any;
    {
      std::lock_guard lock(stagedMu_);
      any = stagedCount_ > 0;
    }
    if (any) sendInitiation(false);
    return;
  }
  sendGatheredFirst();  // this peer's initiation gathered on this thread leaves before its data

  bool exhausted = false;
  // Batches done on this thread once stagedMu_ is released: every staged packet fits.
  std::array<Batch*, (kMaxStaged + Batch::kMax - 1) / Batch::kMax> here;
  size_t nHere = 0;
  {
    std::lock_guard lock(stagedMu_);
    while (stagedCount_ > 0 && !exhausted) {
      Batch* b = core_.batches.get();
      b->direction = Batch::Direction::encrypt;
      b->peer = shared_from_this();
      b->keypair = kp;
      while (b->count < Batch::kMax && stagedCount_ > 0) {
        const uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
        if (counter >= core_.options.rejectAfterMessages) {
          exhausted = true;  // the packet stays staged for the next session
          break;
        }
        Packet* p = staged_[stagedHead_];
        stagedHead_ = (stagedHead_ + 1) % kMaxStaged;
        --stagedCount_;
        p->counter = counter;
        b->packets[b->count++] = p;
      }
      if (b->count == 0) {
        core_.batches.put(b);
        break;
      }
      // Into the peer's queue first, so the batch is there when a worker finishes it.
      {
        std::lock_guard q(outbound_.mu);
        outbound_.ring.push(b);
      }
      if (nHere < here.size() && Core::shouldProcessHere(*b))
        here[nHere++] = b;
      else
        core_.work.push(b);
    }
  }
  for (Batch* b : std::span(here.data(), nHere)) core_.process(b);

  // Keep the session fresh: the initiator renews it after a while, either side after many messages.
  const bool old = kp->keys.initiator && now - kp->created >= kRekeyAfterTime;
  if (exhausted || old || kp->sendCounter.load(std::memory_order_relaxed) >= core_.options.rekeyAfterMessages)
    sendInitiation(false);
}

void Peer::sendKeepalive() {
  if (!alive()) return;
  {
    std::lock_guard lock(stagedMu_);
    if (stagedCount_ == 0) {
      if (Packet* p = core_.outPool.tryGet()) {
        p->off = kTransportHeaderSize;
        p->len = 0;
        staged_[(stagedHead_ + stagedCount_++) % kMaxStaged] = p;
      }
    }
  }
  sendStaged();
}

void Peer::deliverOutbound() {
  constexpr size_t kTake = 16;
  for (;;) {
    if (outbound_.delivering.exchange(true)) return;  // the thread delivering will see our batch
    for (;;) {
      std::array<Batch*, kTake> taken;
      size_t n = 0;
      {
        std::lock_guard lock(outbound_.mu);
        while (n < kTake && !outbound_.ring.empty() && outbound_.ring.front()->done.load()) {
          taken[n++] = outbound_.ring.pop();
        }
      }
      if (n == 0) break;
      sendBatches({taken.data(), n});
      for (Batch* b : std::span(taken.data(), n)) {
        core_.outPool.put(b->items());
        core_.batches.put(b);
      }
    }
    outbound_.delivering.store(false);
    // A batch finished after our last look but before the flag dropped has no one to send it.
    std::lock_guard lock(outbound_.mu);
    if (outbound_.ring.empty() || !outbound_.ring.front()->done.load()) return;
  }
}

bool Peer::sendBatches(std::span<Batch* const> batches) {
  EndpointPtr ep = endpoint();
  if (!alive() || !ep) return false;
  sendGatheredFirst();
  constexpr size_t kMaxSpans = 128;
  std::array<std::span<const uint8_t>, kMaxSpans> spans;
  const size_t limit = std::min(core_.sendBatchLimit, kMaxSpans);
  // The timers learn of the packets before they leave: an answer may come back (and be counted)
  // before Send returns.
  bool data = false;
  for (Batch* b : batches)
    for (Packet* p : b->items()) data |= p->len > kTransportMinSize;
  onAuthenticatedTraversal();
  onAuthenticatedSent();
  if (data) onDataSent();

  size_t n = 0;
  uint64_t bytes = 0;
  auto flush = [&] {
    if (n == 0) return;
    auto r = core_.bind->Send({spans.data(), n}, *ep);
    if (r) {
      for (size_t i = 0; i < n; ++i) bytes += spans[i].size();
    } else if (!errorIs(r.error(), errClosed)) {
      core_.logError(fmt::format("envío a {}: {}", ep->DstToString(), r.error()));
    }
    n = 0;
  };
  for (Batch* b : batches) {
    for (Packet* p : b->items()) {
      spans[n++] = p->content();
      if (n == limit) flush();
    }
  }
  flush();
  addTxBytes(bytes);
  return bytes > 0;
}

void Peer::sendDatagram(std::span<const uint8_t> datagram) {
  EndpointPtr ep = endpoint();
  if (!ep) return;
  if (auto* gathered = TimerSends::gathering(); gathered && gathered->add(shared_from_this(), datagram, ep))
    return;
  std::span<const uint8_t> one[] = {datagram};
  sendSettled(datagram, *ep, core_.bind->Send(one, *ep));
}

void Peer::sendSettled(std::span<const uint8_t> datagram, const Endpoint& to, const Result<void>& sent) {
  if (sent)
    addTxBytes(datagram.size());
  else if (!errorIs(sent.error(), errClosed))
    core_.logError(fmt::format("envío a {}: {}", to.DstToString(), sent.error()));
}

void Peer::sendGatheredFirst() {
  if (auto* gathered = TimerSends::gathering()) gathered->flush();
}

}  // namespace kavo::wg
