#include <sys/random.h>

#include <cerrno>

#include "crypto/random.h"

namespace kavo::crypto::detail {

bool fillRandom(std::span<uint8_t> out) {
  // The kernel's generator: one system call for a key, where OpenSSL's generator costs three times
  // that on a thread whose caches went cold between two handshakes. Older kernels return short on
  // requests of more than 32 MiB, and a signal may cut one of more than 256 bytes short.
  while (!out.empty()) {
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(size_t(n));
  }
  return true;
}

}  // namespace kavo::crypto::detail
