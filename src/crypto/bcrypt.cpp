#include "crypto/bcrypt.h"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/blowfish_tables.h"
#include "crypto/crypto.h"

namespace kavo::crypto {
namespace {

constexpr size_t kMaxKeyBytes = 72;  // 18 subkeys of 4 bytes
constexpr size_t kHashBytes = 23;    // of the 24 encrypted bytes, bcrypt keeps 23
constexpr size_t kSaltChars = 22;
constexpr size_t kHashChars = 31;
constexpr size_t kPrefixChars = 7;  // "$2a$10$"
constexpr size_t kTotalChars = kPrefixChars + kSaltChars + kHashChars;

// ---- Blowfish with the expensive key schedule ----

struct Blowfish {
  std::array<uint32_t, 18> p = blowfish::kInitialP;
  std::array<std::array<uint32_t, 256>, 4> s = blowfish::kInitialS;

  ~Blowfish() {
    wipe({reinterpret_cast<uint8_t*>(p.data()), sizeof p});
    wipe({reinterpret_cast<uint8_t*>(s.data()), sizeof s});
  }

  uint32_t f(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encrypt(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    for (int i = 0; i < 16; i += 2) {
      xl ^= p[i];
      xr ^= f(xl);
      xr ^= p[i + 1];
      xl ^= f(xr);
    }
    l = xr ^ p[17];
    r = xl ^ p[16];
  }

  // Blowfish's key schedule with bcrypt's salt: the key is XORed into the P-array, then P and the
  // S-boxes are replaced by a running encryption whose input is XORed with the salt (when given).
  void expand(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
    size_t k = 0;
    for (auto& word : p) word ^= cycledWord(key, k);
    uint32_t l = 0, r = 0;
    size_t j = 0;
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!salt.empty()) {
        l ^= cycledWord(salt, j);
        r ^= cycledWord(salt, j);
      }
      encrypt(l, r);
      a = l;
      b = r;
    };
    for (size_t i = 0; i < p.size(); i += 2) next(p[i], p[i + 1]);
    for (auto& box : s) {
      for (size_t i = 0; i < box.size(); i += 2) next(box[i], box[i + 1]);
    }
  }

  // Four bytes of `data` taken big-endian from position `at`, wrapping round at the end.
  static uint32_t cycledWord(std::span<const uint8_t> data, size_t& at) {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) {
      w = w << 8 | data[at];
      at = (at + 1) % data.size();
    }
    return w;
  }
};

std::array<uint8_t, kHashBytes> bcryptRaw(std::string_view password, int cost,
                                          std::span<const uint8_t, kBcryptSaltSize> salt) {
  // The key is the password with its terminating zero byte, cut to 72 bytes.
  std::array<uint8_t, kMaxKeyBytes + 1> keyBuf{};
  const size_t used = std::min(password.size(), kMaxKeyBytes);
  std::copy_n(password.begin(), used, keyBuf.begin());
  const std::span<const uint8_t> key(keyBuf.data(), std::min(used + 1, kMaxKeyBytes));

  Blowfish bf;
  bf.expand(key, salt);
  for (uint64_t round = 0; round < (uint64_t(1) << cost); round++) {
    bf.expand(key, {});
    bf.expand(salt, {});
  }
  wipe(keyBuf);

  static constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
  std::array<uint32_t, 6> text;
  for (size_t i = 0; i < text.size(); i++) {
    size_t at = 4 * i;
    text[i] = Blowfish::cycledWord({reinterpret_cast<const uint8_t*>(kMagic), 24}, at);
  }
  for (int i = 0; i < 64; i++) {
    for (size_t j = 0; j < text.size(); j += 2) bf.encrypt(text[j], text[j + 1]);
  }
  std::array<uint8_t, kHashBytes> out;
  for (size_t i = 0; i < kHashBytes; i++) out[i] = static_cast<uint8_t>(text[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// ---- bcrypt's Base64: its own alphabet, no padding ----

constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string encode64(std::span<const uint8_t> data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

// Decodes exactly out.size() bytes from `text`; the bits left over in the last character are
// ignored, as bcrypt ignores them in the salt's last character.
bool decode64(std::string_view text, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n < out.size()) out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return n == out.size();
}

bool validCost(int cost) {
  return cost >= kBcryptMinCost && cost <= kBcryptMaxCost;
}

struct Parsed {
  int cost;
  std::array<uint8_t, kBcryptSaltSize> salt;
  std::string_view hash;  // the 31 characters after the salt
};

std::optional<Parsed> parse(std::string_view h) {
  if (h.size() != kTotalChars || h.substr(0, 2) != "$2" || h[3] != '$' || h[6] != '$') return std::nullopt;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return std::nullopt;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return std::nullopt;
  Parsed p;
  p.cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (!validCost(p.cost)) return std::nullopt;
  if (!decode64(h.substr(kPrefixChars, kSaltChars), p.salt)) return std::nullopt;
  p.hash = h.substr(kPrefixChars + kSaltChars);
  return p;
}

}  // namespace

Result<std::string> bcryptHashWithSalt(std::string_view password, int cost,
                                       std::span<const uint8_t, kBcryptSaltSize> salt) {
  if (!validCost(cost))
    return errorf("bcrypt: coste {} fuera de rango ({}-{})", cost, kBcryptMinCost, kBcryptMaxCost);
  auto raw = bcryptRaw(password, cost, salt);
  return fmt::format("$2a${:02d}${}{}", cost, encode64(salt), encode64(raw));
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  std::array<uint8_t, kBcryptSaltSize> salt;
  if (auto r = randomBytes(salt); !r) return r.error();
  return bcryptHashWithSalt(password, cost, salt);
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
  auto p = parse(hash);
  if (!p) return false;
  const std::string got = encode64(bcryptRaw(password, p->cost, p->salt));
  return constantTimeEqual({reinterpret_cast<const uint8_t*>(got.data()), got.size()},
                           {reinterpret_cast<const uint8_t*>(p->hash.data()), p->hash.size()});
}

}  // namespace kavo::crypto
