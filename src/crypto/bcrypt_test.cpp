#include "crypto/bcrypt.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kavo::crypto {
namespace {

// Published bcrypt hashes (and a few made by libxcrypt), at cost 4 or 5 to stay fast.
struct Known {
  const char* hash;
  std::string password;
};
const Known kKnown[] = {
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
    {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
    {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored"},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
    {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
    {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
    {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.DTW6VAaLvsMXpGe1PTaVakq1Cvx1MIC",
     "contrase\xc3\xb1"
     "a"},
    {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e",
     "\xff\xa3"
     "345"},
    // "$2a$" is the plain algorithm here, as in OpenBSD and Go; libxcrypt alters "$2a$" for some
    // passwords with 0xff bytes, a trace of an old bug of its own that our hashes never had.
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi",
     "\xff\xa3"
     "34\xff\xff\xff\xa3"
     "345"},
    // 71 bytes (the terminating zero counts) and 72 bytes (no room left for it).
    {"$2b$04$abcdefghijklmnopqrstuucUJzxKWQML4tY4qGAbH0EO7PH.epqPW",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"},
    {"$2b$04$abcdefghijklmnopqrstuuPoSfF1I5DbOoMYRG3EF1OqdMhjAyV4u",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012345678"},
};

// The 16 salt bytes of a hash, decoded independently of the code under test.
std::array<uint8_t, kBcryptSaltSize> decodeSaltForTest(const std::string& hash) {
  const std::string alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bits;
  for (char c : hash.substr(7, 22)) {
    const size_t v = alphabet.find(c);
    for (int i = 5; i >= 0; i--) bits += (v >> i) & 1 ? '1' : '0';
  }
  std::array<uint8_t, kBcryptSaltSize> salt;
  for (size_t i = 0; i < salt.size(); i++)
    salt[i] = static_cast<uint8_t>(std::stoi(bits.substr(8 * i, 8), nullptr, 2));
  return salt;
}

TEST(Bcrypt, VerifiesKnownHashes) {
  for (const auto& k : kKnown) {
    EXPECT_TRUE(bcryptVerify(k.password, k.hash)) << k.hash;
    EXPECT_FALSE(bcryptVerify("x" + k.password, k.hash)) << k.hash;
    if (!k.password.empty()) {
      EXPECT_FALSE(bcryptVerify(k.password.substr(1), k.hash)) << k.hash;
    }
  }
}

// Hashing with a known hash's salt gives that hash again, in the "$2a$" form.
TEST(Bcrypt, ReproducesKnownHashesFromTheirSalt) {
  for (const auto& k : kKnown) {
    const std::string hash = k.hash;
    auto salt = decodeSaltForTest(hash);
    const int cost = std::stoi(hash.substr(4, 2));
    auto got = bcryptHashWithSalt(k.password, cost, salt);
    ASSERT_TRUE(got) << hash;
    EXPECT_EQ(got->substr(4), hash.substr(4)) << hash;
    EXPECT_EQ(got->substr(0, 4), "$2a$");
  }
}

TEST(Bcrypt, OnlyTheFirst72BytesCount) {
  const std::string p72(72, 'k');
  auto hash = bcryptHash(p72, kBcryptMinCost);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(bcryptVerify(p72 + "anything after", *hash));
  EXPECT_FALSE(bcryptVerify(p72.substr(0, 71), *hash));
}

TEST(Bcrypt, FreshHashAtDefaultCost) {
  auto a = bcryptHash("contraseña segura");
  auto b = bcryptHash("contraseña segura");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_NE(*a, *b);  // a new salt each time
  EXPECT_TRUE(bcryptVerify("contraseña segura", *a));
  EXPECT_FALSE(bcryptVerify("contraseña Segura", *a));
}

TEST(Bcrypt, RefusesCostOutOfRange) {
  const std::array<uint8_t, kBcryptSaltSize> salt{};
  for (int cost : {3, 32, -1}) {
    auto got = bcryptHashWithSalt("x", cost, salt);
    ASSERT_FALSE(got) << cost;
    EXPECT_EQ(got.error().message(), fmt::format("bcrypt: coste {} fuera de rango (4-31)", cost));
  }
}

TEST(Bcrypt, MalformedHashesNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const std::string cases[] = {
      "",
      good.substr(0, 59),
      good + "W",
      with(2, 'x'),   // $2x$: the buggy variant is not accepted
      with(1, '3'),   // not bcrypt at all
      with(3, '-'),   // separator
      with(4, 'a'),   // cost digit
      with(5, '3'),   // cost 03
      with(4, '3'),   // cost 35
      with(10, '*'),  // not in the alphabet
      with(29, '$'),  // nor this, in the hash part
  };
  for (const auto& h : cases) EXPECT_FALSE(bcryptVerify("U*U", h)) << h;
}

}  // namespace
}  // namespace kavo::crypto
