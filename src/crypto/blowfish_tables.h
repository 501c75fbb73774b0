#pragma once
// Blowfish's initial subkeys: the hexadecimal digits of pi's fractional part.

#include <array>
#include <cstdint>

namespace kavo::crypto::blowfish {

extern const std::array<uint32_t, 18> kInitialP;
extern const std::array<std::array<uint32_t, 256>, 4> kInitialS;

}  // namespace kavo::crypto::blowfish
