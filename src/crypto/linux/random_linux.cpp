#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "crypto/random.h"

namespace kavo::crypto::detail {
namespace {

// The kernel's generator: one system call for a key, where OpenSSL's generator costs three times
// that on a thread whose caches went cold between two handshakes. Older kernels return short on
// requests of more than 32 MiB, and a signal may cut one of more than 256 bytes short.
bool fromKernel(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(size_t(n));
  }
  return true;
}

// Small requests (an ephemeral key and a sender index for every handshake initiation) come from a
// per-thread pool filled by one system call for several handshakes: the call costs more than the
// bytes. A byte leaves the pool wiped, so what was handed out is not kept. Trivially destructible,
// as a thread_local must be under MinGW's emulated TLS (see thread_handles.h), though Linux only.
constexpr size_t kPoolSize = 256;
constexpr size_t kPooledMax = 32;

struct Pool {
  uint8_t bytes[kPoolSize];
  size_t left = 0;  // the unused bytes are the last `left` of `bytes`
};

thread_local Pool pool;

// A child of fork() would hand out the bytes its parent hands out too; the forking thread is the
// child's only one, so dropping its pool is enough.
void dropPoolInChild() {
  wipe(pool.bytes);
  pool.left = 0;
}

void watchForks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, dropPoolInChild); });
}

bool fromPool(std::span<uint8_t> out) {
  watchForks();
  if (pool.left < out.size()) {
    if (!fromKernel(pool.bytes)) return false;
    pool.left = kPoolSize;
  }
  uint8_t* next = pool.bytes + (kPoolSize - pool.left);
  std::memcpy(out.data(), next, out.size());
  wipe({next, out.size()});
  pool.left -= out.size();
  return true;
}

}  // namespace

bool fillRandom(std::span<uint8_t> out) {
  return out.size() <= kPooledMax ? fromPool(out) : fromKernel(out);
}

}  // namespace kavo::crypto::detail
