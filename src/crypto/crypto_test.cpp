#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavo::crypto {
namespace {

Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

Key32 key32(std::string_view s) {
  Key32 k;
  Bytes b = hex(s);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Key32 sequenceKey(uint8_t first) {
  Key32 k;
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// ---- X25519 ----

TEST(X25519, PublishedScalarMultiplications) {
  struct Case {
    const char *scalar, *u, *want;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u-coordinate is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto got = x25519(key32(c.scalar), key32(c.u));
    ASSERT_TRUE(got) << c.scalar;
    EXPECT_EQ(toHex(*got), c.want);
  }
}

TEST(X25519, IteratedFromBasePoint) {
  Key32 k = {9}, u = {9};
  for (int i = 1; i <= 1000; i++) {
    auto r = x25519(k, u);
    ASSERT_TRUE(r);
    u = k;
    k = *r;
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, DiffieHellmanBothWays) {
  const Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = x25519Base(alice);
  auto bobPub = x25519Base(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(toHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = x25519(alice, *bobPub);
  auto s2 = x25519(bob, *alicePub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(toHex(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*s1, *s2);

  // Both at once, as a fresh ephemeral key uses them.
  auto both = x25519PublicAndShared(alice, *bobPub);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->publicKey, *alicePub);
  EXPECT_EQ(both->shared, *s1);
}

TEST(X25519, SmallOrderPointsGiveAnError) {
  const Key32 scalar = sequenceKey(1);
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
  };
  for (const char* p : points) {
    auto got = x25519(scalar, key32(p));
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().message(), "x25519: punto no válido");
    auto both = x25519PublicAndShared(scalar, key32(p));
    ASSERT_FALSE(both) << p;
    EXPECT_EQ(both.error().message(), "x25519: punto no válido");
  }
}

// ---- ChaCha20-Poly1305 ----

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct AeadVector {
  Key32 key = sequenceKey(0x80);
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::span<const uint8_t> plain = text(kSunscreen);
};

TEST(ChaChaPoly, PublishedVector) {
  AeadVector v;
  const Bytes nonce = hex("070000004041424344454647");
  const std::span<const uint8_t, 12> n12(nonce.data(), 12);
  Bytes sealed(v.plain.size() + kTagSize);
  chachaPolySeal12(v.key, n12, v.plain, v.ad, sealed);
  EXPECT_EQ(toHex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  Bytes opened(v.plain.size());
  ASSERT_TRUE(chachaPolyOpen12(v.key, n12, sealed, v.ad, opened));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), v.plain.begin(), v.plain.end()));
}

// Digests (BLAKE2s-256 of ciphertext and tag) computed with an independent implementation, over
// lengths on both sides of the 64-byte ChaCha block, with counters that use the high nonce bytes.
TEST(ChaChaPoly, CounterNonceAcrossBlockSizes) {
  Key32 key;
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(7 * i + 1);
  struct Case {
    size_t len;
    const char* digest;
  } cases[] = {
      {0, "b645ddb1a8ad9f493f61dbee4c4360aaceedb235c04acc4b027f35100645d649"},
      {1, "726e9aee96a961a365ada2ca338e927cb1bd30a4829be405c7d2acbe7d8f3a26"},
      {63, "0df58620a1c88cb052db807c3e9f49be68e87404d299dffe113d299137590f34"},
      {64, "2c390d6925f23d70cdf5998d7872239ebcf1bcd798ed960d0fcd0d8c6e9806b3"},
      {65, "cfde74d5ec74147add4c8786e07ba7eae9865fff322d3add69c52eca07984508"},
      {1500, "33ae8934e8f28b75e70163162f4bceea0b9c87582641748add5bbb415bc795ff"},
  };
  for (const auto& c : cases) {
    Bytes plain(c.len);
    for (size_t i = 0; i < c.len; i++) plain[i] = static_cast<uint8_t>(i);
    const uint64_t counter = c.len * 1000003;
    Bytes sealed(c.len + kTagSize);
    chachaPolySeal(key, counter, plain, text("ad"), sealed);
    EXPECT_EQ(toHex(blake2s256({sealed})), c.digest) << c.len;
    Bytes opened(c.len);
    ASSERT_TRUE(chachaPolyOpen(key, counter, sealed, text("ad"), opened)) << c.len;
    EXPECT_EQ(opened, plain) << c.len;
  }
}

TEST(ChaChaPoly, RejectsAnyChangeAndWipesOutput) {
  AeadVector v;
  Bytes sealed(v.plain.size() + kTagSize);
  chachaPolySeal(v.key, 5, v.plain, v.ad, sealed);
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 1;
    return b;
  };
  Key32 otherKey = v.key;
  otherKey[31] ^= 0x80;
  struct Case {
    const char* name;
    Key32 key;
    uint64_t counter;
    Bytes sealed;
    Bytes ad;
  } cases[] = {
      {"ciphertext bit", v.key, 5, flipped(sealed, 0), v.ad},
      {"tag bit", v.key, 5, flipped(sealed, sealed.size() - 1), v.ad},
      {"ad bit", v.key, 5, sealed, flipped(v.ad, 3)},
      {"ad missing", v.key, 5, sealed, {}},
      {"other key", otherKey, 5, sealed, v.ad},
      {"other counter", v.key, 5 + (uint64_t(1) << 32), sealed, v.ad},
      {"tag only", v.key, 5, Bytes(sealed.end() - kTagSize, sealed.end()), v.ad},
      {"shorter than a tag", v.key, 5, Bytes(sealed.begin(), sealed.begin() + 15), v.ad},
  };
  for (auto& c : cases) {
    Bytes out(c.sealed.size() >= kTagSize ? c.sealed.size() - kTagSize : 0, 0xAA);
    EXPECT_FALSE(chachaPolyOpen(c.key, c.counter, c.sealed, c.ad, out)) << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << c.name;
  }
}

// The data path seals and opens inside one packet buffer: in place, and with the output shifted
// against the input in both directions.
TEST(ChaChaPoly, OverlappingBuffers) {
  AeadVector v;
  const size_t n = v.plain.size();
  Bytes want(n + kTagSize);
  chachaPolySeal(v.key, 9, v.plain, v.ad, want);

  for (int shift : {0, 16, -16, 3}) {
    const size_t base = 32;
    Bytes buf(n + kTagSize + 64);
    std::copy(v.plain.begin(), v.plain.end(), buf.begin() + base);
    std::span<uint8_t> out(buf.data() + base + shift, n + kTagSize);
    chachaPolySeal(v.key, 9, {buf.data() + base, n}, v.ad, out);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "seal shift " << shift;

    std::span<uint8_t> opened(buf.data() + base, n);  // back where the plaintext was
    ASSERT_TRUE(chachaPolyOpen(v.key, 9, out, v.ad, opened)) << "open shift " << shift;
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), v.plain.begin())) << "open shift " << shift;
  }
}

// Each thread has its own handles and switches keys between calls; a shared or stale handle would
// give a wrong ciphertext or a failed open. The second, larger wave reuses the handles of the
// threads that ended and opens new ones.
TEST(ChaChaPoly, ThreadsWithAlternatingKeys) {
  AeadVector v;
  const Key32 keys[2] = {sequenceKey(1), sequenceKey(2)};
  Bytes want[2];
  for (int k = 0; k < 2; k++) {
    want[k].resize(v.plain.size() + kTagSize);
    chachaPolySeal(keys[k], 42, v.plain, v.ad, want[k]);
  }
  ASSERT_NE(want[0], want[1]);
  std::atomic<int> failures = 0;
  for (int wave : {3, 6}) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < wave; t++) {
      threads.emplace_back([&, t] {
        Bytes sealed(v.plain.size() + kTagSize), opened(v.plain.size());
        for (int i = 0; i < 1000; i++) {
          const int k = (i + t) % 2;
          chachaPolySeal(keys[k], 42, v.plain, v.ad, sealed);
          if (sealed != want[k] || !chachaPolyOpen(keys[k], 42, sealed, v.ad, opened)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

// ---- XChaCha20-Poly1305 ----

TEST(XChaChaPoly, PublishedVectorAndTamper) {
  AeadVector v;
  Nonce24 nonce;
  Bytes n = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::copy(n.begin(), n.end(), nonce.begin());
  Bytes sealed(v.plain.size() + kTagSize);
  xchachaPolySeal(v.key, nonce, v.plain, v.ad, sealed);
  EXPECT_EQ(toHex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  Bytes opened(v.plain.size());
  ASSERT_TRUE(xchachaPolyOpen(v.key, nonce, sealed, v.ad, opened));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), v.plain.begin()));

  // Every nonce byte matters: the first 16 feed HChaCha20, the last 8 the inner nonce.
  for (size_t i : {0, 15, 16, 23}) {
    Nonce24 other = nonce;
    other[i] ^= 1;
    EXPECT_FALSE(xchachaPolyOpen(v.key, other, sealed, v.ad, opened)) << "nonce byte " << i;
  }
}

// ---- BLAKE2s ----

TEST(Blake2s, Abc) {
  Hash32 out;
  blake2s(out, text("abc"));
  EXPECT_EQ(toHex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(blake2s256({text("a"), text(""), text("bc")}), out);
}

TEST(Blake2s, KeyedEmptyMessage) {
  const Key32 key = sequenceKey(0);
  Hash32 out;
  blake2s(out, {}, key);
  EXPECT_EQ(toHex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

// The self-test of the BLAKE2s reference: plain and keyed digests of every supported length over
// several input sizes, interleaved on one thread, all hashed together.
TEST(Blake2s, ReferenceSelfTest) {
  auto sequence = [](size_t len, uint32_t seed) {
    Bytes out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; i++) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
  };
  Bytes all;
  for (size_t outLen : {16, 20, 28, 32}) {
    for (size_t inLen : {0, 3, 64, 65, 255, 1024}) {
      const Bytes in = sequence(inLen, static_cast<uint32_t>(inLen));
      Bytes md(outLen);
      blake2s(md, in);
      all.insert(all.end(), md.begin(), md.end());
      blake2s(md, in, sequence(outLen, static_cast<uint32_t>(outLen)));
      all.insert(all.end(), md.begin(), md.end());
    }
  }
  EXPECT_EQ(toHex(blake2s256({all})), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

// ---- HMAC ----

TEST(Hmac, Sha256Published) {
  struct Case {
    Bytes key;
    std::string msg;
    const char* want;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha256(c.key, text(c.msg))), c.want) << c.msg;
}

// A thread keeps its last key: a key of the same length that differs in one byte, or one that is a
// prefix of it, must never be served by the state kept for the other.
TEST(Hmac, KeptKeyServesOnlyItself) {
  const Bytes key(32, 0x42);
  Bytes other = key;
  other.back() ^= 1;
  const Bytes prefix(key.begin(), key.begin() + 31);
  const auto msg = text("relayed header");
  auto fresh = [&](const Bytes& k) {  // a new thread starts with no key kept
    Hash32 out;
    std::thread([&] { out = hmacSha256(k, msg); }).join();
    return out;
  };
  for (const Bytes* k : std::initializer_list<const Bytes*>{&key, &key, &other, &key, &prefix, &key})
    EXPECT_EQ(hmacSha256(*k, msg), fresh(*k)) << k->size();
}

// A keyed state gives every MAC of its key, message after message.
TEST(Hmac, KeyedStateGivesTheSameMacs) {
  const Bytes key(131, 0xaa);  // longer than a block: hashed first, as hmacSha256 does
  HmacSha256Key keyed(key);
  for (std::string_view msg :
       {"uno", "", "uno", "un mensaje más largo que un bloque de sesenta y cuatro bytes, sí"})
    EXPECT_EQ(keyed.mac(text(msg)), hmacSha256(key, text(msg))) << msg;
  HmacSha256Key moved(std::move(keyed));
  EXPECT_EQ(moved.mac(text("uno")), hmacSha256(key, text("uno")));
}

// RFC 5869, test cases 1 and 3 (SHA-256).
TEST(Hkdf, Sha256Published) {
  Bytes salt(13);
  for (size_t i = 0; i < salt.size(); i++) salt[i] = uint8_t(i);
  Bytes info(10);
  for (size_t i = 0; i < info.size(); i++) info[i] = uint8_t(0xf0 + i);
  struct Case {
    Bytes salt, info;
    const char* want;
  } cases[] = {
      {salt, info, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    Bytes okm(42);
    hkdfSha256(okm, Bytes(22, 0x0b), c.salt, c.info);
    EXPECT_EQ(toHex(okm), c.want) << c.salt.size();
  }
}

// Values from an independent HMAC over BLAKE2s-256; the long key is hashed first.
TEST(Hmac, Blake2s) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    Bytes key;
    std::string msg;
    const char* want;
  } cases[] = {
      {Bytes{'k', 'e', 'y'}, fox, "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {Bytes(100, 0xaa), fox, "6c660e892bcaf1b648a701f9145132d5e74d2375938b3048cc899cb8bd0fe0fc"},
      {Bytes{}, "", "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(hmacBlake2s(c.key, text(c.msg))), c.want) << c.key.size();
}

// ---- helpers ----

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual(text("abc"), text("abc")));
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_FALSE(constantTimeEqual(text("abc"), text("abd")));
  EXPECT_FALSE(constantTimeEqual(text("abc"), text("ab")));
  EXPECT_FALSE(constantTimeEqual(text("\x80"), text(std::string_view("\0", 1))));
}

TEST(RandomBytes, FillsAndDiffers) {
  Key32 a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, Key32{});
}

}  // namespace
}  // namespace kavo::crypto
