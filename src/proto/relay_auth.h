#pragma once
// The authenticated relay messages: a registration and a forward message that name the node by its
// id and prove it with a short MAC, so that the node's token never crosses the network in the
// clear. A server that takes them says so in the network map (NetMap::RelayAuth, the node's relay session);
// against any other server a node speaks the token forms of control.h.
//
//   'S' registration  node → server  [199 'S'][node id 4][counter 8][MAC 8]                    22 bytes
//   'T' forward       node → server  [199 'T'][node id 4][counter 8][destination id 4][MAC 8]
//                                    [datagram]                                            26 + n
//
// The MAC is the first 8 bytes of HMAC-SHA256 over the header before it, keyed with the relay key:
// HKDF-SHA256 of the node token, salted with the node's relay session (4 bytes, big-endian), for
// the use "solvane relay v1". It covers the header only: the datagram is WireGuard's, sealed end
// to end, so a forger who changes it gains nothing that dropping it would not give, and a MAC over
// the header alone keeps each relayed datagram's cost to two hash blocks. The counter grows with
// every message a node sends (over UDP and its tunnel alike) and the server keeps a sliding window
// of the counters it accepted from each node (base/replay_window.h), so that a captured message
// is never accepted again, from any address. A node asks for a new session over HTTPS each time
// it connects (NetMap::RelayAuth): its counters then start again under a new key, and whatever
// was captured under the old one is void.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "proto/control.h"

namespace kavo::proto {

inline constexpr uint8_t kKindAuthRegistration = 'S';
inline constexpr uint8_t kKindAuthForward = 'T';

inline constexpr size_t kRelayMacSize = 8;
inline constexpr size_t kAuthRegistrationSize = 22;
inline constexpr size_t kAuthForwardHeaderSize = 26;

using RelayKey = std::array<uint8_t, 32>;

// The key of a node's authenticated relay messages in its relay session `session`.
RelayKey relayKey(const NodeToken& token, uint32_t session);

std::array<uint8_t, kAuthRegistrationSize> BuildAuthRegistration(const RelayKey& key, uint32_t node,
                                                                 uint64_t counter);
// Like BuildForward: writes the message into the front of `out`, where the payload may already
// sit at out[26...]. Fails with "búfer demasiado pequeño" when `out` is too small.
Result<ByteView> BuildAuthForward(const RelayKey& key, uint32_t node, uint64_t counter, uint32_t dst,
                                  ByteView payload, std::span<uint8_t> out);

// An 'S' or 'T' as it reads before its MAC is checked: the node it names is the one whose key
// checks it.
struct AuthMessage {
  uint8_t kind;  // 'S' or 'T'
  uint32_t node;
  uint64_t counter;
  uint32_t dst;      // 'T' only
  ByteView payload;  // 'T' only; points into the message
};
// Nothing for an 'S' under 22 bytes, a 'T' under 26 or another kind; allocates nothing. Bytes
// after an 'S' are ignored.
std::optional<AuthMessage> ParseAuth(ByteView msg);
// Whether the MAC of `msg`, which ParseAuth accepted, is right under `key`; compared in constant
// time.
bool CheckAuthMac(const RelayKey& key, ByteView msg);
// The same under the keyed state of the relay key, kept by a thread that checks many nodes.
bool CheckAuthMac(crypto::HmacSha256Key& key, ByteView msg);

}  // namespace kavo::proto
