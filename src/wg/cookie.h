#pragma once
// MAC1, MAC2 and cookie replies: the handshake's defence against floods. A responder under load
// answers a handshake message whose MAC2 is missing or stale with a cookie reply; the initiator
// puts the cookie into MAC2 of its next attempt, proving it owns its source address.

#include <mutex>
#include <span>

#include "base/error.h"
#include "wg/messages.h"
#include "wg/noise.h"

namespace kavo::wg {

using Cookie = std::array<uint8_t, kMacSize>;
using Nonce = crypto::Nonce24;

// The responder's side, one per device. Thread-safe.
class CookieChecker {
 public:
  void setIdentity(const Identity& self);

  // True when the message's MAC1 was made for our public key.
  bool checkMac1(std::span<const uint8_t> msg) const;
  // True when MAC2 carries a cookie we handed to `source` (Endpoint::DstToBytes) recently.
  bool checkMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, MonoTime now);
  // Writes a cookie reply (kCookieReplySize bytes) for the handshake message `msg` from `source`.
  Result<void> makeReply(std::span<const uint8_t> msg, std::span<const uint8_t> source, MonoTime now,
                         std::span<uint8_t> out);

 private:
  // Needs mu_. Draws a new secret when the last one is due; an error when the random source
  // fails then, and no secret until a later draw succeeds.
  Result<Cookie> cookieFor(std::span<const uint8_t> source, MonoTime now);

  mutable std::mutex mu_;  // guards every field below
  Key32 mac1Key_{};
  Key32 cookieKey_{};
  Key32 secret_{};  // changes every kCookieRefreshTime
  MonoTime secretBorn_{};
  bool haveSecret_ = false;
};

// The initiator's side, one per peer. Not thread-safe: the peer's handshake lock guards it.
class CookieGenerator {
 public:
  void setPeer(const Key32& peerPublic);

  // Writes MAC1 (and MAC2 when we hold a fresh cookie) into the last 32 bytes of `msg`.
  void addMacs(std::span<uint8_t> msg, MonoTime now);
  // Reads a cookie reply to the last message we sent; false when it is not for that message.
  bool consumeReply(std::span<const uint8_t> reply, MonoTime now);

 private:
  Key32 mac1Key_{};
  Key32 cookieKey_{};
  Cookie cookie_{};
  MonoTime cookieBorn_{};
  bool haveCookie_ = false;
  Cookie lastMac1_{};
  bool lastMac1Valid_ = false;  // a reply may answer it (once)
};

}  // namespace kavo::wg
