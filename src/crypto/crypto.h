#pragma once
// Cryptographic primitives on libgcrypt.
//
// libgcrypt handles are never shared between threads: each function below keeps its cipher and
// hash handles in thread-local caches, so the data path opens no handle per packet and allocates
// nothing. All functions may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

struct gcry_md_handle;

namespace kavo::crypto {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Hash32 = std::array<uint8_t, 32>;
using Nonce24 = std::array<uint8_t, 24>;

inline constexpr size_t kTagSize = 16;

// Initialises libgcrypt once per process (safe to call again and from several threads).
void init();

// Fills `out` from the system's cryptographically secure source.
Result<void> randomBytes(std::span<uint8_t> out);

// X25519 (RFC 7748). The scalar is clamped as the RFC says. Fails on an all-zero result.
Result<Key32> x25519(const Key32& scalar, const Key32& point);
Result<Key32> x25519Base(const Key32& scalar);
// x25519Base(scalar) and x25519(scalar, point) in one call, as a fresh ephemeral key needs them:
// cheaper than the two apart where the library derives the public key with the private one.
struct X25519Pair {
  Key32 publicKey;
  Key32 shared;
};
Result<X25519Pair> x25519PublicAndShared(const Key32& scalar, const Key32& point);

Hash32 hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg);
// An HMAC-SHA256 key whose keyed state is worked out once, so that each MAC costs the message's
// blocks and the outer one: for a thread that MACs under many keys in turn (the relay checking
// its nodes' messages), where hmacSha256 would set the key again each time. Opening one
// allocates; a MAC does not. Used by one thread at a time.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(HmacSha256Key&& other) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) = delete;
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  Hash32 mac(std::span<const uint8_t> msg);

 private:
  gcry_md_handle* h_ = nullptr;
};

// HKDF-SHA256 (RFC 5869): a pseudorandom key extracted from `ikm` with `salt`, expanded with
// `info` into `out` (at most 255 × 32 bytes). Built on hmacSha256: libgcrypt 1.10 has no HKDF.
void hkdfSha256(std::span<uint8_t> out, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info);

// BLAKE2s (RFC 7693) with an output of out.size() bytes (16, 20, 28 or 32: the lengths libgcrypt
// offers), optionally keyed (key of 0..32 bytes).
void blake2s(std::span<uint8_t> out, std::span<const uint8_t> data, std::span<const uint8_t> key = {});
// BLAKE2s-256 of the concatenation of `parts`.
Hash32 blake2s256(std::initializer_list<std::span<const uint8_t>> parts);
// HMAC (RFC 2104) over BLAKE2s-256, block size 64.
Hash32 hmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> msg);

// ChaCha20-Poly1305 (RFC 8439) with the 96-bit nonce 4 zero bytes ‖ little-endian `counter`, as
// WireGuard uses it. Seal writes plain.size() + 16 bytes to `out`; open reads ciphertext with its
// tag and writes sealed.size() - 16 bytes. For both, `out` may alias the input, exactly (in place,
// as the data path works in its packet buffers) or shifted either way.
// Open returns false when the tag is wrong (or `sealed` is shorter than a tag); it then leaves
// those sealed.size() - 16 bytes of `out` zero, never plaintext, even when `out` aliases `sealed`.
// The tag is checked after decrypting, in the same pass: checking it first would read the packet
// twice.
// Both stay on libgcrypt on Linux too: per packet, OpenSSL 3.0's EVP calls cost more than they
// save (about as fast at 1420 bytes, twice as slow at 64).
void chachaPolySeal(const Key32& key, uint64_t counter, std::span<const uint8_t> plain,
                    std::span<const uint8_t> ad, std::span<uint8_t> out);
bool chachaPolyOpen(const Key32& key, uint64_t counter, std::span<const uint8_t> sealed,
                    std::span<const uint8_t> ad, std::span<uint8_t> out);
// The same with a full 12-byte nonce, for published test vectors.
void chachaPolySeal12(const Key32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain,
                      std::span<const uint8_t> ad, std::span<uint8_t> out);
bool chachaPolyOpen12(const Key32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                      std::span<const uint8_t> ad, std::span<uint8_t> out);

// XChaCha20-Poly1305 (24-byte nonce; HChaCha20 then ChaCha20-Poly1305), used for cookies.
void xchachaPolySeal(const Key32& key, const Nonce24& nonce, std::span<const uint8_t> plain,
                     std::span<const uint8_t> ad, std::span<uint8_t> out);
bool xchachaPolyOpen(const Key32& key, const Nonce24& nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> ad, std::span<uint8_t> out);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites secret material so it does not linger in memory.
void wipe(std::span<uint8_t> secret);

}  // namespace kavo::crypto
