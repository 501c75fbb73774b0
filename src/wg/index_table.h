#pragma once
// Receiver indices: the random 32-bit numbers that incoming responses, cookie replies and transport
// messages name us by, mapped to the peer and (once the handshake is done) the keypair.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/error.h"
#include "base/shared_mutex.h"

namespace kavo::wg {

class Peer;
struct Keypair;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };

  // A new random index not in use, registered for `peer`'s handshake; an error, and nothing
  // registered, when the random source fails.
  Result<uint32_t> add(std::shared_ptr<Peer> peer);
  // add(peer) and remove(old) in one step, for a handshake that replaces the one `old` named: the
  // entry of `old` is reused, so a retried initiation allocates nothing here. When the random
  // source fails, `old` is removed all the same and nothing takes its place.
  Result<uint32_t> renew(uint32_t old, std::shared_ptr<Peer> peer);
  // Lets `index` name `keypair` from now on (the handshake that chose it is complete).
  void attach(uint32_t index, std::shared_ptr<Keypair> keypair);
  void remove(uint32_t index);
  // A copy of the entry; peer is null for an unknown index.
  Entry lookup(uint32_t index) const;

 private:
  static Result<uint32_t> draw();

  mutable SharedMutex mu_;  // guards entries_
  std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace kavo::wg
