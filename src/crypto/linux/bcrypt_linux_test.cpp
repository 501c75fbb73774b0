// bcrypt checked against libxcrypt's crypt_r, an implementation nobody here wrote.
#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/bcrypt.h"

namespace kavo::crypto {
namespace {

// What libxcrypt makes of `password` with the setting (prefix, cost and salt) of `ours`.
std::string oracle(const std::string& password, const std::string& ours, char variant) {
  std::string setting = ours.substr(0, 29);
  setting[2] = variant;
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_r(password.c_str(), setting.c_str(), data.get());
  return got ? got : "(error)";
}

std::vector<std::string> passwords(std::mt19937& rng, int count) {
  // Fixed lengths around the 72-byte limit and texts in several scripts, then random bytes
  // (never zero: crypt_r takes C strings) of random length.
  std::vector<std::string> out = {
      "a",
      std::string(71, 'p'),
      std::string(72, 'p'),
      std::string(73, 'p'),
      std::string(200, 'q'),
      "contraseña",
      "пароль-секрет",
      "密码密码密码",
      "🔑🔑🔑 clave",
      std::string(70, 'x') + "ñ",  // the two bytes of ñ straddle the limit
  };
  std::uniform_int_distribution<int> len(1, 90), byte(1, 255);
  while (static_cast<int>(out.size()) < count) {
    std::string p(len(rng), ' ');
    for (auto& c : p) c = static_cast<char>(byte(rng));
    out.push_back(p);
  }
  return out;
}

std::array<uint8_t, kBcryptSaltSize> randomSalt(std::mt19937& rng) {
  std::array<uint8_t, kBcryptSaltSize> salt;
  for (auto& b : salt) b = static_cast<uint8_t>(rng());
  return salt;
}

TEST(BcryptOracle, ManyPasswordsAtLowCost) {
  std::mt19937 rng(20240611);
  for (const auto& p : passwords(rng, 120)) {
    auto ours = bcryptHashWithSalt(p, kBcryptMinCost, randomSalt(rng));
    ASSERT_TRUE(ours);
    const bool hasFF = p.find('\xff') != std::string::npos;
    // "$2b$" is the plain algorithm in libxcrypt; its "$2a$" differs only for some passwords
    // with 0xff bytes (see bcrypt_test.cpp).
    const std::string b = oracle(p, *ours, 'b');
    EXPECT_EQ(ours->substr(3), b.substr(3)) << "password of " << p.size() << " bytes";
    if (!hasFF) {
      EXPECT_EQ(oracle(p, *ours, 'a'), *ours) << "password of " << p.size() << " bytes";
    }
    // libxcrypt's hashes of the other variants verify here.
    EXPECT_TRUE(bcryptVerify(p, b)) << p.size() << " bytes";
    EXPECT_TRUE(bcryptVerify(p, oracle(p, *ours, 'y'))) << p.size() << " bytes";
  }
}

TEST(BcryptOracle, DefaultCost) {
  for (const std::string& p : {std::string("contraseña del visor"), std::string(72, 'Z')}) {
    auto ours = bcryptHash(p);
    ASSERT_TRUE(ours);
    std::string want = oracle(p, *ours, 'a');
    EXPECT_EQ(*ours, want);
  }
}

}  // namespace
}  // namespace kavo::crypto
