#pragma once
// bcrypt password hashing (Blowfish's expensive key schedule).
//
// Hashes are the 60-character text "$2a$", two cost digits, "$", 22 characters of salt and 31 of
// hash, in bcrypt's own Base64 alphabet. Only the first 72 bytes of a password count, as in every
// bcrypt; the password is taken as bytes (UTF-8 in practice), whatever they are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::crypto {

inline constexpr int kBcryptDefaultCost = 10;
inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr size_t kBcryptSaltSize = 16;

// Hashes `password` with a fresh random salt and 2^cost rounds, in the "$2a$" form.
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// The same with a given salt.
Result<std::string> bcryptHashWithSalt(std::string_view password, int cost,
                                       std::span<const uint8_t, kBcryptSaltSize> salt);

// True when `hash` is a well-formed "$2a$", "$2b$" or "$2y$" hash of `password`; all three name
// the same algorithm here. The hashes are compared in constant time.
bool bcryptVerify(std::string_view password, std::string_view hash);

}  // namespace kavo::crypto
