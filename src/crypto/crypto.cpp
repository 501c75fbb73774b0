#include "crypto/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "crypto/random.h"
#include "crypto/thread_handles.h"
#include "crypto/x25519.h"

namespace kavo::crypto {
namespace {

using detail::must;
using detail::require;
using detail::threadHandles;

bool overlaps(const uint8_t* a, const uint8_t* b, size_t n) {
  return n > 0 && a < b + n && b < a + n;
}

gcry_md_hd_t blake2sHandle(size_t outLen) {
  auto& h = threadHandles().blake2s;
  switch (outLen) {
    case 16:
      return h[0].get();
    case 20:
      return h[1].get();
    case 28:
      return h[2].get();
    case 32:
      return h[3].get();
  }
  require(false, "blake2s: output length must be 16, 20, 28 or 32");
  return nullptr;
}

// Readies `h` for a new message: keyed when `key` is not empty (setting a BLAKE2 key restarts the
// context), plain otherwise.
void startBlake2s(gcry_md_hd_t h, std::span<const uint8_t> key) {
  if (key.empty()) {
    gcry_md_reset(h);
  } else {
    require(key.size() <= 32, "blake2s: key longer than 32 bytes");
    must(gcry_md_setkey(h, key.data(), key.size()), "blake2s setkey");
  }
}

void finish(gcry_md_hd_t h, std::span<uint8_t> out) {
  std::memcpy(out.data(), gcry_md_read(h, 0), out.size());
  gcry_md_reset(h);
}

// ---- ChaCha20-Poly1305 ----

using Crypt = gcry_error_t (*)(gcry_cipher_hd_t, void*, size_t, const void*, size_t);

// Runs encrypt or decrypt from `in` to `out` (n bytes each). libgcrypt works in place only when
// told so, and not at all on partly overlapping buffers, so those are moved into place first.
void crypt(Crypt fn, gcry_cipher_hd_t h, const uint8_t* in, uint8_t* out, size_t n) {
  if (n == 0) return;
  if (in != out && overlaps(in, out, n)) {
    std::memmove(out, in, n);
    in = out;
  }
  must(in == out ? fn(h, out, n, nullptr, 0) : fn(h, out, n, in, n), "chacha20");
}

void sealWith(const Key32& key, const uint8_t* nonce12, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad, std::span<uint8_t> out) {
  require(out.size() >= plain.size() + kTagSize, "seal: output buffer too small");
  gcry_cipher_hd_t h = threadHandles().aead.start(key, nonce12, ad);
  crypt(gcry_cipher_encrypt, h, plain.data(), out.data(), plain.size());
  must(gcry_cipher_gettag(h, out.data() + plain.size(), kTagSize), "poly1305 gettag");
}

bool openWith(const Key32& key, const uint8_t* nonce12, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  const size_t n = sealed.size() - kTagSize;
  require(out.size() >= n, "open: output buffer too small");
  // The tag is copied out first: decrypting into a buffer that overlaps `sealed` may overwrite it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  gcry_cipher_hd_t h = threadHandles().aead.start(key, nonce12, ad);
  crypt(gcry_cipher_decrypt, h, sealed.data(), out.data(), n);
  if (gcry_cipher_checktag(h, tag, kTagSize) != 0) {
    wipe(out.first(n));  // never hand out unauthenticated plaintext
    return false;
  }
  return true;
}

// Writes the 12-byte nonce of `counter` straight into the caller's buffer, with one 4-byte and one
// 8-byte store. A byte loop into a returned array made GCC store byte by byte and copy the array
// with loads that spanned those stores, which stalled every packet.
void counterNonce(uint64_t counter, uint8_t* nonce12) {
  if constexpr (std::endian::native == std::endian::big) counter = std::byteswap(counter);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, &counter, sizeof counter);
}

// ---- HChaCha20 ----

uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t rotl(uint32_t v, int n) {
  return v << n | v >> (32 - n);
}

void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

// HChaCha20: the ChaCha20 block function over the key and the first 16 nonce bytes, without the
// final addition; words 0-3 and 12-15 of the state form the subkey.
Key32 hchacha20(const Key32& key, const uint8_t* nonce16) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = load32le(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32le(nonce16 + 4 * i);
  for (int round = 0; round < 10; round++) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  Key32 sub;
  for (int i = 0; i < 4; i++) store32le(sub.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32le(sub.data() + 16 + 4 * i, x[12 + i]);
  wipe({reinterpret_cast<uint8_t*>(x), sizeof x});
  return sub;
}

// The ChaCha20-Poly1305 key and nonce that XChaCha20-Poly1305 reduces to.
struct XKey {
  Key32 key;
  std::array<uint8_t, 12> nonce{};
  XKey(const Key32& k, const Nonce24& n) : key(hchacha20(k, n.data())) {
    std::memcpy(nonce.data() + 4, n.data() + 16, 8);
  }
  ~XKey() { wipe(key); }
};

bool isAllZero(const Key32& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    require(gcry_check_version(GCRYPT_VERSION) != nullptr, "libgcrypt is older than the headers");
    // Keys live in ordinary memory (wiped after use); the secure pool would only add warnings.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

Result<void> randomBytes(std::span<uint8_t> out) {
  init();
  if (!detail::fillRandom(out)) return errorf("no se pudieron obtener bytes aleatorios");
  return ok();
}

namespace {

Key32 clamped(const Key32& scalar) {
  Key32 k = scalar;
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key32 withoutTopBit(const Key32& point) {
  Key32 u = point;
  u[31] &= 127;  // the top bit of a u-coordinate is ignored
  return u;
}

const Error errBadPoint{"x25519: punto no válido"};

}  // namespace

Result<Key32> x25519(const Key32& scalar, const Key32& point) {
  init();
  Key32 k = clamped(scalar);
  Key32 out{};
  const bool done = detail::scalarMult(k, withoutTopBit(point), out);
  wipe(k);
  // A point of small order gives the all-zero result, which no Diffie-Hellman may use.
  if (!done || isAllZero(out)) return errBadPoint;
  return out;
}

Result<Key32> x25519Base(const Key32& scalar) {
  static constexpr Key32 kBasePoint = {9};
  return x25519(scalar, kBasePoint);
}

Result<X25519Pair> x25519PublicAndShared(const Key32& scalar, const Key32& point) {
  init();
  Key32 k = clamped(scalar);
  X25519Pair out;
  const bool done = detail::publicAndShared(k, withoutTopBit(point), out.publicKey, out.shared);
  wipe(k);
  if (!done || isAllZero(out.shared)) {
    wipe(out.shared);
    return errBadPoint;
  }
  return out;
}

Hash32 hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  gcry_md_hd_t h = threadHandles().hmacSha256.start(key);
  gcry_md_write(h, msg.data(), msg.size());
  Hash32 out;
  finish(h, out);
  return out;
}

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) {
  init();
  must(gcry_md_open(&h_, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC), "md_open");
  static const uint8_t kNoKey = 0;
  must(gcry_md_setkey(h_, key.empty() ? &kNoKey : key.data(), key.size()), "hmac setkey");
}

HmacSha256Key::~HmacSha256Key() {
  if (h_) gcry_md_close(h_);  // which wipes the keyed state as it frees it
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

Hash32 HmacSha256Key::mac(std::span<const uint8_t> msg) {
  // A reset HMAC handle is back at its keyed state.
  gcry_md_write(h_, msg.data(), msg.size());
  Hash32 out;
  finish(h_, out);
  return out;
}

void hkdfSha256(std::span<uint8_t> out, std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info) {
  require(out.size() <= 255 * 32, "hkdf: output longer than 255 blocks");
  Hash32 prk = hmacSha256(salt, ikm);
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty; the output is T(1) | T(2) | ...
  Bytes block;
  Hash32 t{};
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(uint8_t(i));
    t = hmacSha256(prk, block);
    const size_t n = std::min(t.size(), out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  wipe(prk);
  wipe(t);
  wipe(block);
}

void blake2s(std::span<uint8_t> out, std::span<const uint8_t> data, std::span<const uint8_t> key) {
  gcry_md_hd_t h = blake2sHandle(out.size());
  startBlake2s(h, key);
  gcry_md_write(h, data.data(), data.size());
  finish(h, out);
}

Hash32 blake2s256(std::initializer_list<std::span<const uint8_t>> parts) {
  gcry_md_hd_t h = blake2sHandle(32);
  startBlake2s(h, {});
  for (auto part : parts) gcry_md_write(h, part.data(), part.size());
  Hash32 out;
  finish(h, out);
  return out;
}

Hash32 hmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    Hash32 hashed = blake2s256({key});
    std::memcpy(pad.data(), hashed.data(), hashed.size());
    wipe(hashed);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  Hash32 inner = blake2s256({pad, msg});
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Hash32 out = blake2s256({pad, inner});
  wipe(pad);
  return out;
}

void chachaPolySeal(const Key32& key, uint64_t counter, std::span<const uint8_t> plain,
                    std::span<const uint8_t> ad, std::span<uint8_t> out) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  sealWith(key, nonce, plain, ad, out);
}

bool chachaPolyOpen(const Key32& key, uint64_t counter, std::span<const uint8_t> sealed,
                    std::span<const uint8_t> ad, std::span<uint8_t> out) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  return openWith(key, nonce, sealed, ad, out);
}

void chachaPolySeal12(const Key32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain,
                      std::span<const uint8_t> ad, std::span<uint8_t> out) {
  sealWith(key, nonce.data(), plain, ad, out);
}

bool chachaPolyOpen12(const Key32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                      std::span<const uint8_t> ad, std::span<uint8_t> out) {
  return openWith(key, nonce.data(), sealed, ad, out);
}

void xchachaPolySeal(const Key32& key, const Nonce24& nonce, std::span<const uint8_t> plain,
                     std::span<const uint8_t> ad, std::span<uint8_t> out) {
  XKey x(key, nonce);
  sealWith(x.key, x.nonce.data(), plain, ad, out);
}

bool xchachaPolyOpen(const Key32& key, const Nonce24& nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> ad, std::span<uint8_t> out) {
  XKey x(key, nonce);
  return openWith(x.key, x.nonce.data(), sealed, ad, out);
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc = acc | (a[i] ^ b[i]);
  return acc == 0;
}

void wipe(std::span<uint8_t> secret) {
  if (secret.empty()) return;
  std::memset(secret.data(), 0, secret.size());
  // The empty statement claims to read the memory, so the compiler cannot drop the memset as a
  // store nobody reads. A byte loop through a volatile pointer took 35 times as long (0.7 µs for
  // 1420 bytes), paid by every packet that fails its tag.
  asm volatile("" : : "r"(secret.data()) : "memory");
}

}  // namespace kavo::crypto
