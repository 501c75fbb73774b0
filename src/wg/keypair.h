#pragma once
// A session's transport keys with their counters, and a peer's three key slots.

#include <atomic>
#include <memory>

#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace kavo::wg {

struct Keypair {
  Keypair(const SessionKeys& keys, MonoTime created) : keys(keys), created(created) {}
  ~Keypair() {
    crypto::wipe(keys.send);
    crypto::wipe(keys.receive);
  }

  SessionKeys keys;
  const MonoTime created;
  std::atomic<uint64_t> sendCounter{0};
  std::atomic<bool> sendingValid{true};  // false once expired by a key change
  // Only the peer's in-order receive step touches the window (one thread at a time).
  ReplayWindow replay;
};

// previous: the session before the current one, still accepted while packets in flight arrive.
// current: the session we send with. next: a session we answered as responder, unconfirmed until
// the initiator's first packet arrives under it.
struct Keypairs {
  std::shared_ptr<Keypair> previous, current, next;
};

}  // namespace kavo::wg
