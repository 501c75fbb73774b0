#include "wg/noise.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

struct Side {
  Identity id;
  PeerKeys peer;  // what this side knows of the other
  Handshake hs;
};

// Two identities that know each other, with an optional pre-shared key on each side.
std::pair<Side, Side> pairOfSides(const Key32& pskA = {}, const Key32& pskB = {}) {
  auto ka = testing::newKeyPair(), kb = testing::newKeyPair();
  Side a, b;
  a.id = *Identity::fromPrivate(ka.privateKey);
  b.id = *Identity::fromPrivate(kb.privateKey);
  a.peer.publicKey = b.id.publicKey;
  a.peer.presharedKey = pskA;
  b.peer.publicKey = a.id.publicKey;
  b.peer.presharedKey = pskB;
  EXPECT_TRUE(precomputeStaticStatic(a.id, a.peer));
  EXPECT_TRUE(precomputeStaticStatic(b.id, b.peer));
  return {a, b};
}

using Message = std::array<uint8_t, kInitiationSize>;

Result<SessionKeys> respond(Side& b, std::span<const uint8_t> init, std::span<uint8_t> response) {
  auto in = beginInitiation(b.id, init);
  if (!in) return in.error();
  if (in->remoteStatic != b.peer.publicKey) return errorf("otro iniciador");
  auto ts = finishInitiation(*in, b.peer, init);
  if (!ts) return ts.error();
  acceptInitiation(*in, b.hs);
  return createResponse(b.peer, b.hs, 0x2222, response);
}

TEST(Noise, BothSidesDeriveTheSameTransportKeys) {
  for (bool withPsk : {false, true}) {
    Key32 psk{};
    if (withPsk) psk.fill(0x5a);
    auto [a, b] = pairOfSides(psk, psk);
    Message init;
    ASSERT_TRUE(createInitiation(a.id, a.peer, a.hs, 0x1111, tai64n(1'700'000'000'000'000'000), init));
    std::array<uint8_t, kResponseSize> response;
    auto bKeys = respond(b, init, response);
    ASSERT_TRUE(bKeys) << bKeys.error().message();
    auto aKeys = consumeResponse(a.id, a.peer, a.hs, response);
    ASSERT_TRUE(aKeys) << aKeys.error().message();

    EXPECT_EQ(aKeys->send, bKeys->receive);
    EXPECT_EQ(aKeys->receive, bKeys->send);
    EXPECT_NE(aKeys->send, aKeys->receive);
    EXPECT_TRUE(aKeys->initiator);
    EXPECT_FALSE(bKeys->initiator);
    EXPECT_EQ(aKeys->localIndex, 0x1111u);
    EXPECT_EQ(aKeys->remoteIndex, 0x2222u);
    EXPECT_EQ(bKeys->remoteIndex, 0x1111u);
    EXPECT_EQ(a.hs.stage, Handshake::Stage::none) << "state wiped after use";
  }
}

TEST(Noise, InitiationIsRejectedWhenAltered) {
  auto [a, b] = pairOfSides();
  Message init;
  ASSERT_TRUE(createInitiation(a.id, a.peer, a.hs, 1, tai64n(0), init));
  // Every byte before the MACs is bound into the handshake: flipping any of them must fail.
  for (size_t off : {size_t(kInitSenderOff), size_t(kInitEphemeralOff), size_t(kInitStaticOff + 5),
                     size_t(kInitTimestampOff + 3), size_t(kInitMac1Off - 1)}) {
    Message bad = init;
    bad[off] ^= 1;
    Side fresh = b;
    std::array<uint8_t, kResponseSize> response;
    if (off == kInitSenderOff) {
      // The sender index is not encrypted; it only changes where the response goes.
      auto keys = respond(fresh, bad, response);
      ASSERT_TRUE(keys);
      EXPECT_NE(keys->remoteIndex, 1u);
      continue;
    }
    EXPECT_FALSE(respond(fresh, bad, response)) << "offset " << off;
  }
}

TEST(Noise, ResponsesThatMustFail) {
  Key32 psk{};
  psk.fill(1);
  struct Case {
    const char* name;
    Key32 pskA, pskB;
    size_t flip;  // byte of the response to flip, or 0
    bool ok;
  } cases[] = {
      {"matching", {}, {}, 0, true},
      {"pre-shared key on one side only", psk, {}, 0, false},
      {"ephemeral altered", {}, {}, kRespEphemeralOff + 1, false},
      {"empty tag altered", {}, {}, kRespEmptyOff, false},
      {"receiver index altered", {}, {}, kRespReceiverOff, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = pairOfSides(c.pskA, c.pskB);
    Message init;
    ASSERT_TRUE(createInitiation(a.id, a.peer, a.hs, 9, tai64n(0), init));
    std::array<uint8_t, kResponseSize> response;
    ASSERT_TRUE(respond(b, init, response)) << c.name;
    if (c.flip) response[c.flip] ^= 0x80;
    Handshake before = a.hs;
    auto keys = consumeResponse(a.id, a.peer, a.hs, response);
    EXPECT_EQ(bool(keys), c.ok) << c.name;
    if (!keys) {
      EXPECT_EQ(a.hs.stage, before.stage) << c.name << ": a failed response leaves the handshake";
    }
  }
}

TEST(Noise, InitiationForAnotherResponderFails) {
  auto [a, b] = pairOfSides();
  auto [c, unused] = pairOfSides();
  Message init;
  ASSERT_TRUE(createInitiation(a.id, a.peer, a.hs, 1, tai64n(0), init));
  EXPECT_FALSE(beginInitiation(c.id, init));
}

// Both ends start a handshake from HASH(HASH(HASH(construction) || identifier) || responder's key),
// whose inner part every WireGuard implementation shares; the initiator keeps it with the peer's
// keys, the responder with its identity.
TEST(Noise, BothSidesKeepTheProtocolsInitialHash) {
  const auto identifierHash = *hexDecode("2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  auto [a, b] = pairOfSides();
  const Key32 want = crypto::blake2s256({identifierHash, b.id.publicKey});
  EXPECT_EQ(b.id.initialHash, want);
  EXPECT_EQ(a.peer.initialHash, want);
}

TEST(Noise, Tai64nOrdersAsBytes) {
  const Timestamp epoch = tai64n(0);
  const Timestamp expected = {0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
  EXPECT_EQ(epoch, expected);
  const int64_t t = 1'700'000'000'123'456'789;
  for (int64_t later : {t + 1, t + 1'000'000'000, t + 999'999'999}) EXPECT_LT(tai64n(t), tai64n(later));
  const Timestamp n = tai64n(t);
  EXPECT_EQ((uint32_t(n[8]) << 24 | n[9] << 16 | n[10] << 8 | n[11]), 123'456'789u);
}

}  // namespace
}  // namespace kavo::wg
