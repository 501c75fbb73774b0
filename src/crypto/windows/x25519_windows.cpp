#include <gcrypt.h>

#include "crypto/x25519.h"

namespace kavo::crypto::detail {

bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  return gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), u.data()) == 0;
}

bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared) {
  static constexpr Key32 kBasePoint = {9};
  return scalarMult(scalar, kBasePoint, publicKey) && scalarMult(scalar, u, shared);
}

}  // namespace kavo::crypto::detail
