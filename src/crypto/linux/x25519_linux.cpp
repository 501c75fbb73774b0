#include <sodium.h>

#include "crypto/x25519.h"

namespace kavo::crypto::detail {
namespace {

// libsodium picks its fastest implementation for this processor when it starts.
bool ready() {
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace

// libsodium refuses (-1) a product of all zeros, which crypto::x25519 refuses as well.
bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  return ready() && crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) == 0;
}

bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared) {
  return ready() && crypto_scalarmult_curve25519_base(publicKey.data(), scalar.data()) == 0 &&
         crypto_scalarmult_curve25519(shared.data(), scalar.data(), u.data()) == 0;
}

}  // namespace kavo::crypto::detail
