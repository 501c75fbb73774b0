#pragma once
// Per-thread libgcrypt handles.
//
// libgcrypt handles must not be used by two threads at once, and opening one per packet would be
// far too slow, so every thread that calls into crypto gets its own set, kept for the thread's
// life and handed to a later thread once it ends.
//
// The set is not a thread_local object with a destructor: with MinGW's emulated TLS, a thread's
// TLS storage is freed before its thread_local destructors run, so such a destructor would read
// freed memory. The thread keeps only a plain pointer, and an empty exit hook returns the set
// through a process-wide registry keyed by thread id. Hence no crypto call may come from a
// thread_local destructor: the set may already belong to another thread by then.

#include <gcrypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto.h"

namespace kavo::crypto::detail {

// A hash handle of one algorithm, opened once.
class MdHandle {
 public:
  MdHandle(int algo, unsigned flags);
  ~MdHandle();
  MdHandle(const MdHandle&) = delete;
  MdHandle& operator=(const MdHandle&) = delete;
  gcry_md_hd_t get() const { return h_; }

 private:
  gcry_md_hd_t h_ = nullptr;
};

// A ChaCha20-Poly1305 handle. The key is set again only when it changes, so a thread that serves
// one peer pays for the nonce alone on each packet.
class AeadHandle {
 public:
  AeadHandle();
  ~AeadHandle();
  AeadHandle(const AeadHandle&) = delete;
  AeadHandle& operator=(const AeadHandle&) = delete;

  // Readies the handle for one message under `key` and the 12-byte nonce, with `ad` authenticated.
  gcry_cipher_hd_t start(const Key32& key, const uint8_t* nonce12, std::span<const uint8_t> ad);
  // Drops the remembered key (when the set passes to another thread).
  void forgetKey();

 private:
  gcry_cipher_hd_t h_ = nullptr;
  Key32 key_{};
  bool keyed_ = false;
};

// An HMAC-SHA256 handle that keeps its last key (up to one block): a thread that MACs many
// messages under one key (a node signing its relayed datagrams, the relay checking one node's
// batch) pays for the message and the outer block alone, about 40 % of setting the key each time.
class HmacHandle {
 public:
  static constexpr size_t kMaxKept = 64;  // longer keys are set every time

  HmacHandle();
  ~HmacHandle();
  HmacHandle(const HmacHandle&) = delete;
  HmacHandle& operator=(const HmacHandle&) = delete;

  // Readies the handle for one message under `key`.
  gcry_md_hd_t start(std::span<const uint8_t> key);
  void forgetKey();

 private:
  MdHandle md_{GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC};
  std::array<uint8_t, kMaxKept> key_{};
  size_t keySize_ = 0;
  bool keyed_ = false;
};

struct ThreadHandles {
  ThreadHandles();
  AeadHandle aead;
  HmacHandle hmacSha256;
  // BLAKE2s with 16, 20, 28 and 32 bytes of output: libgcrypt's only lengths, each its own
  // parameter set rather than a truncation.
  std::array<MdHandle, 4> blake2s;
};

// The calling thread's handles.
ThreadHandles& threadHandles();

// Aborts with `what` when a libgcrypt call failed. Used only where failure means the library is
// unusable or a caller broke a size contract; the signatures cannot report it and going on would
// be unsafe.
void must(gcry_error_t err, const char* what);
void require(bool cond, const char* what);

}  // namespace kavo::crypto::detail
