#pragma once
// How this node speaks to the server's relay: with its token, the only form that earlier servers
// know, or, once the network map offers it (NetMap::RelayAuth), by its node id and a MAC under the
// relay key (proto/relay_auth.h), so that the token never crosses the network in the clear. One
// per transport, shared by the UDP sends, the tunnel and the main loop's registrations.
//
// Thread-safe: the form in use is an atomic pointer, read once per batch; the counter is one
// atomic for every message of either path, so the server sees each counter once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "client/config.h"
#include "proto/relay_auth.h"

namespace kavo::client {

class relayForm {
 public:
  static constexpr size_t kMaxForwardHeader = proto::kAuthForwardHeaderSize;

  // One per connection, whose first map asked for a new relay session: the counter starts from 0.
  explicit relayForm(const NodeToken& token) : token_(token) {}

  // The server's offer in the network map: a relay session other than 0 turns the authenticated
  // form on for `node` (this node's id), 0 (or no id) turns it off. The key is derived only when
  // the offer changes; the counter goes on through any change.
  void offer(uint32_t node, uint32_t session);
  bool authenticated() const { return auth_.load() != nullptr; }

  // The registration to send now; an authenticated one takes a fresh counter.
  Bytes registration();

  // The form as one batch of forward messages sees it: every message of the batch has the same
  // header size.
  class batch {
   public:
    size_t headerSize() const;
    // Writes the forward message to `dst` for `payload` into the front of `out` (the payload may
    // already sit at out[headerSize()...]); fails with "búfer demasiado pequeño" when it does not fit.
    Result<ByteView> message(uint32_t dst, ByteView payload, std::span<uint8_t> out);

   private:
    friend class relayForm;
    struct authState;
    batch(relayForm& form, std::shared_ptr<const authState> auth) : form_(form), auth_(std::move(auth)) {}
    relayForm& form_;
    std::shared_ptr<const authState> auth_;  // null: the token form
  };
  batch forBatch() { return batch(*this, auth_.load()); }

 private:
  using authState = batch::authState;
  uint64_t nextCounter() { return counter_.fetch_add(1, std::memory_order_relaxed); }

  const NodeToken token_;
  std::atomic<std::shared_ptr<const authState>> auth_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace kavo::client
