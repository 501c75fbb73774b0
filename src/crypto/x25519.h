#pragma once
// The one seam for the X25519 scalar multiplication, so each build uses the fastest library it
// has: OpenSSL on Linux (about four times libgcrypt's speed there), libgcrypt on Windows, where
// no OpenSSL is packaged for the cross build. crypto::x25519 (crypto.h) clamps and checks around
// it.

#include "crypto/crypto.h"

namespace kavo::crypto::detail {

// out = scalar · u on Curve25519. `scalar` is already clamped and `u` has its top bit cleared.
// False when the library fails.
bool scalarMult(const Key32& scalar, const Key32& u, Key32& out);
// publicKey = scalar · 9 and shared = scalar · u, with the same preconditions.
bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared);

}  // namespace kavo::crypto::detail
