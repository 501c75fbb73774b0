#include "proto/relay_auth.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/crypto.h"

namespace kavo::proto {
namespace {

constexpr std::string_view kRelayKeyUse = "solvane relay v1";

// Where the MAC sits in a message of `kind`: right after the header it covers.
size_t macOffset(uint8_t kind) {
  return (kind == kKindAuthRegistration ? kAuthRegistrationSize : kAuthForwardHeaderSize) - kRelayMacSize;
}

std::array<uint8_t, kRelayMacSize> truncated(const crypto::Hash32& full) {
  std::array<uint8_t, kRelayMacSize> mac;
  std::copy_n(full.begin(), mac.size(), mac.begin());
  return mac;
}

// Fills the common head (magic, kind, node, counter) of `msg`.
void writeHead(std::span<uint8_t> msg, uint8_t kind, uint32_t node, uint64_t counter) {
  msg[0] = kControlMagic;
  msg[1] = kind;
  storeU32(msg.data() + 2, node);
  storeU64(msg.data() + 6, counter);
}

void sign(const RelayKey& key, std::span<uint8_t> msg) {
  const size_t at = macOffset(msg[1]);
  const auto mac = truncated(crypto::hmacSha256(key, ByteView(msg).first(at)));
  std::copy(mac.begin(), mac.end(), msg.begin() + at);
}

}  // namespace

RelayKey relayKey(const NodeToken& token, uint32_t session) {
  uint8_t salt[4];
  storeU32(salt, session);
  RelayKey key;
  crypto::hkdfSha256(key, token, salt, asBytes(kRelayKeyUse));
  return key;
}

std::array<uint8_t, kAuthRegistrationSize> BuildAuthRegistration(const RelayKey& key, uint32_t node,
                                                                 uint64_t counter) {
  std::array<uint8_t, kAuthRegistrationSize> msg{};
  writeHead(msg, kKindAuthRegistration, node, counter);
  sign(key, msg);
  return msg;
}

Result<ByteView> BuildAuthForward(const RelayKey& key, uint32_t node, uint64_t counter, uint32_t dst,
                                  ByteView payload, std::span<uint8_t> out) {
  if (out.size() < kAuthForwardHeaderSize || out.size() - kAuthForwardHeaderSize < payload.size())
    return Error("búfer demasiado pequeño");
  if (!payload.empty() && payload.data() != out.data() + kAuthForwardHeaderSize)
    std::memmove(out.data() + kAuthForwardHeaderSize, payload.data(), payload.size());
  writeHead(out, kKindAuthForward, node, counter);
  storeU32(out.data() + 14, dst);
  sign(key, out.first(kAuthForwardHeaderSize));
  return ByteView(out.first(kAuthForwardHeaderSize + payload.size()));
}

std::optional<AuthMessage> ParseAuth(ByteView msg) {
  if (msg.size() < 2 || (msg[1] != kKindAuthRegistration && msg[1] != kKindAuthForward) ||
      msg.size() < macOffset(msg[1]) + kRelayMacSize)
    return std::nullopt;
  AuthMessage m{msg[1], loadU32(msg.data() + 2), loadU64(msg.data() + 6), 0, {}};
  if (m.kind == kKindAuthForward) {
    m.dst = loadU32(msg.data() + 14);
    m.payload = msg.subspan(kAuthForwardHeaderSize);
  }
  return m;
}

namespace {

// Whether `msg` carries the MAC that `hmac` gives over the bytes before it.
template <class Hmac>
bool macMatches(ByteView msg, Hmac hmac) {
  const size_t at = macOffset(msg[1]);
  return crypto::constantTimeEqual(truncated(hmac(msg.first(at))), msg.subspan(at, kRelayMacSize));
}

}  // namespace

bool CheckAuthMac(const RelayKey& key, ByteView msg) {
  return macMatches(msg, [&](ByteView covered) { return crypto::hmacSha256(key, covered); });
}

bool CheckAuthMac(crypto::HmacSha256Key& key, ByteView msg) {
  return macMatches(msg, [&](ByteView covered) { return key.mac(covered); });
}

}  // namespace kavo::proto
