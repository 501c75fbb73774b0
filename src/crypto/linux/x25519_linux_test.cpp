// On Linux X25519 comes from OpenSSL: it must agree with libgcrypt, which the Windows build uses,
// on every input, including u-coordinates that are not reduced modulo 2^255 - 19.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <random>

#include "crypto/crypto.h"

namespace kavo::crypto {
namespace {

Result<Key32> withLibgcrypt(Key32 k, Key32 u) {
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  u[31] &= 127;
  Key32 out{};
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), k.data(), u.data()) != 0)
    return errorf("libgcrypt falló");
  return out;
}

TEST(X25519, OpenSslAgreesWithLibgcrypt) {
  init();
  std::mt19937 rng(25519);
  auto random = [&] {
    Key32 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    return k;
  };
  std::vector<Key32> points = {Key32{9}};
  for (int i = 0; i < 40; ++i) points.push_back(random());
  // p + 9 and 2^255 - 1: the same points as 9 and 18 once reduced.
  Key32 pPlus9{};
  pPlus9.fill(0xff);
  pPlus9[0] = 0xed + 9;
  pPlus9[31] = 0x7f;
  points.push_back(pPlus9);
  Key32 top{};
  top.fill(0xff);
  points.push_back(top);
  for (const auto& u : points) {
    const Key32 k = random();
    auto want = withLibgcrypt(k, u);
    auto got = x25519(k, u);
    ASSERT_EQ(bool(want), bool(got));
    if (want) {
      EXPECT_EQ(*got, *want);
    }
    // The initiator's pair: a public key and a product with the same scalar.
    auto pair = x25519PublicAndShared(k, u);
    ASSERT_EQ(bool(want), bool(pair));
    if (!want) continue;
    EXPECT_EQ(pair->shared, *want);
    EXPECT_EQ(pair->publicKey, *withLibgcrypt(k, Key32{9}));
  }
}

}  // namespace
}  // namespace kavo::crypto
