#pragma once
// The one seam for the secure random source, so each build uses the cheapest good one it has:
// OpenSSL's generator on Linux (a few hundred nanoseconds for a key, where libgcrypt's strong
// generator stirs its pool and asks the kernel for the process's resource usage on every call),
// libgcrypt's on Windows. crypto::randomBytes (crypto.h) is the way in.

#include <cstdint>
#include <span>

namespace kavo::crypto::detail {

// Fills `out` with secure random bytes. False when the library cannot.
bool fillRandom(std::span<uint8_t> out);

}  // namespace kavo::crypto::detail
