#pragma once
// The four WireGuard messages on the wire, their sizes and field offsets, and the protocol's
// constants. All integers in messages are little-endian.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "crypto/crypto.h"

namespace kavo::wg {

using crypto::Key32;
// A reading of the monotonic clock (timers, ages); wall-clock time appears only in handshakes.
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;  // type, reserved, receiver, counter
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + crypto::kTagSize;  // a keepalive
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kPaddingMultiple = 16;

// Field offsets.
inline constexpr size_t kInitSenderOff = 4, kInitEphemeralOff = 8, kInitStaticOff = 40,
                        kInitTimestampOff = 88, kInitMac1Off = 116, kInitMac2Off = 132;
inline constexpr size_t kRespSenderOff = 4, kRespReceiverOff = 8, kRespEphemeralOff = 12, kRespEmptyOff = 44,
                        kRespMac1Off = 60, kRespMac2Off = 76;
inline constexpr size_t kCookieReceiverOff = 4, kCookieNonceOff = 8, kCookieSealedOff = 32;
inline constexpr size_t kTransportReceiverOff = 4, kTransportCounterOff = 8;

// Protocol timings and limits.
using namespace std::chrono_literals;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::seconds kRejectAfterTime = 180s;
inline constexpr std::chrono::seconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::seconds kRekeyTimeout = 5s;
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax = 333ms;
inline constexpr std::chrono::seconds kKeepaliveTimeout = 10s;
inline constexpr std::chrono::seconds kCookieRefreshTime = 120s;

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t loadLE64(const uint8_t* p) {
  return uint64_t(loadLE32(p)) | uint64_t(loadLE32(p + 4)) << 32;
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void storeLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The message type of a datagram whose size fits that type (handshake messages have one fixed size,
// transport messages need at least a header and a tag). Returns 0 for anything else: an unknown
// type, non-zero reserved bytes or a wrong size.
inline uint8_t messageType(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return 0;
  switch (d[0]) {
    case kTypeInitiation:
      return d.size() == kInitiationSize ? kTypeInitiation : 0;
    case kTypeResponse:
      return d.size() == kResponseSize ? kTypeResponse : 0;
    case kTypeCookieReply:
      return d.size() == kCookieReplySize ? kTypeCookieReply : 0;
    case kTypeTransport:
      return d.size() >= kTransportMinSize ? kTypeTransport : 0;
    default:
      return 0;
  }
}

// The receiver index of a response, cookie reply or transport message (the caller checked the type).
inline uint32_t receiverIndex(std::span<const uint8_t> d) {
  return loadLE32(d.data() + (d[0] == kTypeResponse ? kRespReceiverOff : 4));
}

}  // namespace kavo::wg
