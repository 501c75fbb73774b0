#pragma once
// The Noise_IKpsk2 handshake as WireGuard uses it: building and reading initiation and response
// messages, and deriving the transport keys. Pure computation: no locks, no clocks, no I/O; the
// device keeps the state and decides when to call these.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/crypto.h"
#include "wg/messages.h"

namespace kavo::wg {

using Timestamp = std::array<uint8_t, kTimestampSize>;  // TAI64N, big-endian: compares as bytes

// TAI64N of a wall-clock time given as nanoseconds since the Unix epoch.
Timestamp tai64n(int64_t unixNanos);

// BLAKE2s-256 of a label followed by a key: the MAC1 and cookie keys derive this way.
Key32 labeledKey(const char* label, const Key32& publicKey);

// Our own static identity with what derives from it.
struct Identity {
  Key32 privateKey{};
  Key32 publicKey{};
  Key32 mac1Key{};      // checks MAC1 of messages sent to us
  Key32 cookieKey{};    // seals the cookies we hand out
  Key32 initialHash{};  // the hash an initiation sent to us starts from (see PeerKeys)
  bool valid = false;

  static Result<Identity> fromPrivate(const Key32& privateKey);
};

// What the handshake needs to know about one peer.
struct PeerKeys {
  Key32 publicKey{};
  Key32 presharedKey{};  // zeros when none
  Key32 staticStatic{};  // DH(our private key, the peer's public key), computed once per identity
  // The hash an initiation to the peer starts from: it depends on the peer's public key alone.
  Key32 initialHash{};
  bool staticStaticValid = false;  // staticStatic and initialHash are set
};

// DH(our private, peer public) for PeerKeys::staticStatic, and the peer's initial hash; false
// when the DH result is unusable.
bool precomputeStaticStatic(const Identity& self, PeerKeys& peer);

// The running handshake with one peer.
struct Handshake {
  enum class Stage : uint8_t { none, initiationCreated, initiationConsumed, responseCreated };
  Stage stage = Stage::none;
  Key32 hash{};
  Key32 chainKey{};
  Key32 localEphemeral{};   // private
  Key32 remoteEphemeral{};  // public
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  void clear();  // wipes the secrets and returns to Stage::none
};

// The transport keys of a completed handshake.
struct SessionKeys {
  Key32 send{};
  Key32 receive{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
};

// Fills msg (kInitiationSize bytes) up to but not including the MACs, and leaves `hs` at
// initiationCreated with `localIndex` as its sender index.
Result<void> createInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                              const Timestamp& now, std::span<uint8_t> msg);

// The first half of reading an initiation: the sender's static key, found without knowing the
// peer. The rest (`finishInitiation`) needs the peer's keys.
struct InitiationInProgress {
  Key32 hash{};
  Key32 chainKey{};
  Key32 remoteEphemeral{};
  Key32 remoteStatic{};
  uint32_t remoteIndex = 0;
};
Result<InitiationInProgress> beginInitiation(const Identity& self, std::span<const uint8_t> msg);

// Decrypts the timestamp with the peer's precomputed keys. The caller checks the timestamp against
// the last one it accepted from this peer before calling acceptInitiation.
Result<Timestamp> finishInitiation(InitiationInProgress& in, const PeerKeys& peer,
                                   std::span<const uint8_t> msg);
void acceptInitiation(InitiationInProgress& in, Handshake& hs);

// Builds a response (kResponseSize bytes, MACs not included) to the consumed initiation in `hs`,
// with `localIndex` as our index, and derives the keys. `hs` is cleared afterwards.
Result<SessionKeys> createResponse(const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                                   std::span<uint8_t> msg);

// Reads a response to our initiation in `hs` and derives the keys; on success `hs` is cleared,
// on failure left as it was.
Result<SessionKeys> consumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs,
                                    std::span<const uint8_t> msg);

}  // namespace kavo::wg
