/*
 * Batches one thread's datagrams in fixed arrays until the batch fills, flush() is called or the
 * object dies. Instances nest: each remembers the one installed before it and puts it back, so
 * they must be destroyed in reverse order on the thread that made them.
 */
#include "wg/timer_sends.h"

#include <cstring>

#include "wg/peer.h"

namespace kavo::wg {
namespace {

thread_local TimerSends* installed = nullptr;

}  // namespace

TimerSends::TimerSends(Bind& bind) : bind_(bind), previous_(installed) {
  installed = this;
}

TimerSends::~TimerSends() {
  flush();
  installed = previous_;
}

TimerSends* TimerSends::gathering() {
  return installed;
}

bool TimerSends::add(std::shared_ptr<Peer> peer, std::span<const uint8_t> datagram, EndpointPtr to) {
  if (datagram.size() > kInitiationSize) return false;
  // The 65th datagram first sends the 64 already held.
  if (count_ == kMax) flush();
  Entry& e = entries_[count_++];
  e.peer = std::move(peer);
  e.to = std::move(to);
  std::memcpy(e.bytes.data(), datagram.data(), datagram.size());
  e.size = datagram.size();
  return true;
}

void TimerSends::flush() {
  if (count_ == 0) return;
  const size_t n = count_;
  // out_ only borrows bytes and endpoints from entries_, so the entries keep their references
  // until sendSettled has run.
  for (size_t i = 0; i < n; ++i)
    out_[i] = Outgoing{.datagram = std::span(entries_[i].bytes).first(entries_[i].size),
                       .to = entries_[i].to.get()};
  bind_.SendEach(std::span(out_).first(n));
  for (size_t i = 0; i < n; ++i) {
    Entry& e = entries_[i];
    e.peer->sendSettled(out_[i].datagram, *e.to, out_[i].result);
    out_[i] = Outgoing{};
    e.peer.reset();
    e.to.reset();
  }
  count_ = 0;
}

}  // namespace kavo::wg
