#include "net/addr.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kavo::net {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error badAddr(std::string_view text) {
  return errorf("dirección IP no válida: {:?}", text);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal with exactly four parts of 0..255 and no leading zeros.
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Colon-hex groups with at most one "::" and an optional dotted IPv4 tail (no zone here).
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int filled = 0;     // bytes written so far
  int ellipsis = -1;  // byte offset of "::", if any
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    if (filled == 16) return std::nullopt;
    size_t start = i;
    int value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) value = value * 16 + hexValue(s[i++]);
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // IPv4 tail: only as the last 4 bytes.
      if (filled > 12) return std::nullopt;
      auto tail = parse4(s.substr(start));
      if (!tail) return std::nullopt;
      std::copy(tail->begin(), tail->end(), out.begin() + filled);
      filled += 4;
      i = s.size();
      break;
    }
    out[filled++] = static_cast<uint8_t>(value >> 8);
    out[filled++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      i++;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    int tail = filled - ellipsis;
    std::copy_backward(out.begin() + ellipsis, out.begin() + filled, out.end());
    std::fill(out.begin() + ellipsis, out.end() - tail, 0);
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

void hashCombine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

Addr Addr::v4(const std::array<uint8_t, 4>& bytes) {
  Addr a;
  a.family_ = Family::v4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

Addr Addr::v4(uint32_t n) {
  return v4(static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n));
}

Addr Addr::v6(const std::array<uint8_t, 16>& bytes, std::string_view zone) {
  Addr a;
  a.family_ = Family::v6;
  a.bytes_ = bytes;
  a.zone_ = zone;
  return a;
}

Result<Addr> Addr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto b = parse4(text);
    if (!b) return badAddr(text);
    return v4(*b);
  }
  std::string_view body = text;
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return badAddr(text);
  }
  auto b = parse6(body);
  if (!b) return badAddr(text);
  return v6(*b, zone);
}

bool Addr::is4in6() const {
  return is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

Addr Addr::unmap() const {
  if (!is4in6()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::array<uint8_t, 4> Addr::as4() const {
  if (is4()) return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (is4in6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

std::array<uint8_t, 16> Addr::as16() const {
  if (!is4()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

uint32_t Addr::v4Number() const {
  if (!is4()) return 0;
  return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 | bytes_[3];
}

bool Addr::isUnspecified() const {
  return valid() && std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool Addr::isLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (!is6()) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

bool Addr::isLinkLocal() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool Addr::isPrivate() const {
  if (is4()) {
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  return is6() && (bytes_[0] & 0xfe) == 0xfc;
}

std::string Addr::toString() const {
  if (is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!is6()) return "invalid IP";
  std::string out;
  if (is4in6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; g++) groups[g] = uint16_t(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
    int bestStart = -1, bestLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        g++;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) g++;
      if (g - start > bestLen) bestStart = start, bestLen = g - start;
    }
    for (int g = 0; g < 8; g++) {
      if (g == bestStart) {
        out += "::";
        g += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& other) const {
  if (auto c = family_ <=> other.family_; c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

size_t Addr::hash() const {
  size_t seed = static_cast<size_t>(family_);
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t word = 0;
    for (size_t j = 0; j < 8; j++) word = word << 8 | bytes_[i + j];
    hashCombine(seed, std::hash<uint64_t>{}(word));
  }
  if (!zone_.empty()) hashCombine(seed, std::hash<std::string>{}(zone_));
  return seed;
}

Result<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return errorf("puerto no válido: {:?}", text);
  return static_cast<uint16_t>(value);
}

Result<AddrPort> AddrPort::parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return errorf("dirección y puerto no válidos: {:?}", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return errorf("falta el puerto en {:?}", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed host must be IPv4: "::1:80" is ambiguous.
    if (host.find(':') != std::string_view::npos) return errorf("dirección y puerto no válidos: {:?}", text);
  }
  auto addr = Addr::parse(host);
  if (!addr) return addr.error();
  if (text.starts_with('[') && !addr->is6()) return errorf("dirección y puerto no válidos: {:?}", text);
  auto p = parsePort(port);
  if (!p) return errorf("puerto no válido en {:?}", text);
  return AddrPort(*addr, *p);
}

std::string AddrPort::toString() const {
  if (addr_.is6()) return fmt::format("[{}]:{}", addr_.toString(), port_);
  return fmt::format("{}:{}", addr_.toString(), port_);
}

std::vector<uint8_t> AddrPort::DstToBytes() const {
  std::vector<uint8_t> out;
  if (addr_.is4()) {
    const auto b = addr_.as4();
    out.assign(b.begin(), b.end());
  } else if (addr_.is6()) {
    const auto b = addr_.as16();
    out.assign(b.begin(), b.end());
    out.insert(out.end(), addr_.zone().begin(), addr_.zone().end());
  }
  out.push_back(static_cast<uint8_t>(port_));
  out.push_back(static_cast<uint8_t>(port_ >> 8));
  return out;
}

size_t AddrPort::hash() const {
  size_t seed = addr_.hash();
  hashCombine(seed, port_);
  return seed;
}

Prefix::Prefix(Addr addr, int bits) {
  if (!addr.valid() || !addr.zone().empty() || bits < 0 || bits > addr.bitLength()) return;
  addr_ = std::move(addr);
  bits_ = bits;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return errorf("prefijo no válido: {:?}", text);
  auto addr = Addr::parse(text.substr(0, slash));
  if (!addr) return errorf("prefijo no válido: {:?}", text);
  std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  bool canonical = !bitsText.empty() && (bitsText == "0" || bitsText[0] != '0');
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || !canonical)
    return errorf("prefijo no válido: {:?}", text);
  Prefix p(*addr, bits);
  if (!p.valid()) return errorf("prefijo no válido: {:?}", text);
  return p;
}

Addr Prefix::mask() const {
  if (!valid()) return {};
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < bits_; i++) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  if (addr_.is4()) return Addr::v4({m[0], m[1], m[2], m[3]});
  return Addr::v6(m);
}

Prefix Prefix::masked() const {
  if (!valid()) return {};
  auto m = mask();
  if (addr_.is4()) {
    uint32_t n = addr_.v4Number() & m.v4Number();
    return Prefix(Addr::v4(n), bits_);
  }
  auto b = addr_.as16();
  auto mb = m.as16();
  for (int i = 0; i < 16; i++) b[i] &= mb[i];
  return Prefix(Addr::v6(b), bits_);
}

bool Prefix::contains(const Addr& a) const {
  if (!valid() || !a.valid() || !a.zone().empty() || a.is4() != addr_.is4()) return false;
  auto x = a.as16();
  auto y = addr_.as16();
  int offset = addr_.is4() ? 12 : 0;  // as16 puts IPv4 in the last 4 bytes
  for (int i = 0; i < bits_; i++) {
    int byte = offset + i / 8;
    uint8_t bit = uint8_t(0x80 >> (i % 8));
    if ((x[byte] & bit) != (y[byte] & bit)) return false;
  }
  return true;
}

std::string Prefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.toString(), bits_);
}

}  // namespace kavo::net
