#include "proto/relay_auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace kavo::proto {
namespace {

const NodeToken kToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes forwardOf(const RelayKey& key, std::string_view payload) {
  Bytes buf(kAuthForwardHeaderSize + payload.size());
  auto msg = BuildAuthForward(key, 5, 1001, 9, asBytes(payload), buf);
  EXPECT_TRUE(msg);
  return buf;
}

// Worked out apart from this code (Python's hmac and hashlib), so that the format is fixed by
// more than its own round trip.
TEST(RelayAuth, KeyAndRegistrationMatchAnIndependentComputation) {
  const RelayKey key = relayKey(kToken, 7);
  EXPECT_EQ(hexEncode(key), "5063f6dd6a6aa11a52af9f4471732207301aadb261bc4b517325219c8359daae");
  EXPECT_EQ(hexEncode(BuildAuthRegistration(key, 5, 1000)), "c7530000000500000000000003e8895db7b1b0fb611b");
  EXPECT_NE(relayKey(kToken, 8), key) << "the session salts the key";
}

TEST(RelayAuth, ParsesWhatItBuilds) {
  const RelayKey key = relayKey(kToken, 7);
  const Bytes fwd = forwardOf(key, "wireguard");
  auto m = ParseAuth(fwd);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindAuthForward);
  EXPECT_EQ(m->node, 5u);
  EXPECT_EQ(m->counter, 1001u);
  EXPECT_EQ(m->dst, 9u);
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "wireguard");
  EXPECT_TRUE(CheckAuthMac(key, fwd));
  // Parsed before its MAC is checked: the node named chooses the key.
  const auto built = BuildAuthRegistration(key, 5, 1000);
  Bytes reg(built.begin(), built.end());
  reg.push_back(0);
  auto r = ParseAuth(reg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, kKindAuthRegistration);
  EXPECT_TRUE(CheckAuthMac(key, reg)) << "bytes after a registration are ignored";
}

TEST(RelayAuth, RejectsShortOrForeignMessages) {
  const auto reg = BuildAuthRegistration(relayKey(kToken, 7), 5, 1000);
  const Bytes fwd = forwardOf(relayKey(kToken, 7), "");
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"registration of 21 bytes", Bytes(reg.begin(), reg.end() - 1)},
      {"forward of 25 bytes", Bytes(fwd.begin(), fwd.end() - 1)},
      {"kind R",
       [&] {
         Bytes m(reg.begin(), reg.end());
         m[1] = 'R';
         return m;
       }()},
      {"1 byte", Bytes{199}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseAuth(c.msg)) << c.name;
  }
}

// Every bit of the header, the MAC included, is covered; the datagram is not.
TEST(RelayAuth, TheMacCoversEveryBitOfTheHeader) {
  const RelayKey key = relayKey(kToken, 7);
  crypto::HmacSha256Key keyed(key);
  const Bytes fwd = forwardOf(key, "datagram");
  for (size_t bit = 0; bit < kAuthForwardHeaderSize * 8; ++bit) {
    Bytes m = fwd;
    m[bit / 8] ^= uint8_t(1 << (bit % 8));
    if (m[1] != kKindAuthForward) continue;  // another kind: ParseAuth refuses it first
    EXPECT_FALSE(CheckAuthMac(key, m)) << "bit " << bit;
    EXPECT_FALSE(CheckAuthMac(keyed, m)) << "bit " << bit;
  }
  Bytes changed = fwd;
  changed.back() ^= 1;
  EXPECT_TRUE(CheckAuthMac(key, changed));
  EXPECT_TRUE(CheckAuthMac(keyed, changed));
  EXPECT_FALSE(CheckAuthMac(relayKey(kToken, 8), fwd)) << "another session's key";
}

}  // namespace
}  // namespace kavo::proto
