#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/random.h"

namespace kavo::crypto::detail {

bool fillRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int count: large requests go in pieces.
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), int(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace kavo::crypto::detail
