#include <gcrypt.h>

#include "crypto/random.h"

namespace kavo::crypto::detail {

bool fillRandom(std::span<uint8_t> out) {
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return true;
}

}  // namespace kavo::crypto::detail
