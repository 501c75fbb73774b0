// ChaCha20-Poly1305 comes from libgcrypt through per-thread handles that keep the last key; OpenSSL
// is an independent implementation to check it against: random keys, counters, lengths (0, odd,
// around the 64-byte block) and associated data, sealed in place and apart, opened both ways.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>

#include "crypto/crypto.h"

namespace kavo::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::array<uint8_t, 12> counterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// One sealing or opening with OpenSSL; `tag` is written on sealing and read on opening. False when
// OpenSSL fails, or when the tag is wrong.
bool withOpenSsl(bool seal, const Key32& key, uint64_t counter, std::span<const uint8_t> in,
                 std::span<const uint8_t> ad, uint8_t* out, uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = counterNonce(counter);
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), seal) != 1)
    return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), int(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

Bytes sealWithOpenSsl(const Key32& key, uint64_t counter, std::span<const uint8_t> plain,
                      std::span<const uint8_t> ad) {
  Bytes sealed(plain.size() + kTagSize);
  EXPECT_TRUE(withOpenSsl(true, key, counter, plain, ad, sealed.data(), sealed.data() + plain.size()));
  return sealed;
}

class ChaChaPolyAgreement : public ::testing::Test {
 protected:
  std::mt19937_64 rng{8439};

  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  Key32 randomKey() {
    Key32 k;
    for (auto& x : k) x = static_cast<uint8_t>(rng());
    return k;
  }
};

TEST_F(ChaChaPolyAgreement, SealAndOpenMatchOpenSsl) {
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 63, 64, 65, 127, 1420, 1440};
  for (int i = 0; i < 40; i++) lengths.push_back(rng() % 1500);
  // Two keys in turn, as a thread that serves two peers: the key kept in the handle must follow.
  const Key32 keys[2] = {randomKey(), randomKey()};
  for (size_t i = 0; i < lengths.size(); i++) {
    const size_t n = lengths[i];
    const Key32& key = keys[i % 2];
    const uint64_t counter = i % 3 == 0 ? i : rng();  // small ones and ones that use every byte
    const Bytes plain = random(n);
    const Bytes ad = random(i % 4 == 0 ? 0 : rng() % 40);
    const Bytes want = sealWithOpenSsl(key, counter, plain, ad);

    Bytes apart(n + kTagSize);
    chachaPolySeal(key, counter, plain, ad, apart);
    EXPECT_EQ(apart, want) << "seal, length " << n;
    Bytes inPlace = plain;
    inPlace.resize(n + kTagSize);
    chachaPolySeal(key, counter, {inPlace.data(), n}, ad, inPlace);
    EXPECT_EQ(inPlace, want) << "seal in place, length " << n;

    Bytes opened(n);
    ASSERT_TRUE(chachaPolyOpen(key, counter, want, ad, opened)) << "open, length " << n;
    EXPECT_EQ(opened, plain) << "open, length " << n;
    ASSERT_TRUE(chachaPolyOpen(key, counter, inPlace, ad, {inPlace.data(), n}))
        << "open in place, length " << n;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << "open in place, length " << n;

    Bytes back(n);
    Bytes tag(want.end() - kTagSize, want.end());
    EXPECT_TRUE(withOpenSsl(false, key, counter, {want.data(), n}, ad, back.data(), tag.data()));
    EXPECT_EQ(back, plain) << "OpenSSL opens ours, length " << n;
  }
}

// A packet decrypted in its receive buffer that fails the check leaves zeros there, neither the
// plaintext nor the ciphertext; OpenSSL refuses the same packets.
TEST_F(ChaChaPolyAgreement, FailedOpenInPlaceLeavesZeros) {
  const Key32 key = randomKey();
  for (size_t n : {size_t(1), size_t(64), size_t(333), size_t(1420)}) {
    const Bytes plain = random(n);
    const Bytes good = sealWithOpenSsl(key, 77, plain, {});
    for (size_t flip : {size_t(0), n - 1, n, good.size() - 1}) {
      Bytes buf = good;
      buf[flip] ^= 0x20;
      Bytes tag(buf.end() - kTagSize, buf.end());
      Bytes scratch(n);
      EXPECT_FALSE(withOpenSsl(false, key, 77, {buf.data(), n}, {}, scratch.data(), tag.data()))
          << n << " " << flip;

      EXPECT_FALSE(chachaPolyOpen(key, 77, buf, {}, {buf.data(), n})) << n << " " << flip;
      EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == 0; }))
          << n << " " << flip;
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), buf.end() - kTagSize)) << "the tag is left as it was";
    }
  }
}

}  // namespace
}  // namespace kavo::crypto
