#pragma once
// IP addresses, address-and-port pairs and prefixes as plain values.
//
// Addr holds an IPv4 or IPv6 address (IPv6 optionally with a zone such as "eth0"); the zero Addr is
// invalid and is what failed lookups and unset fields hold. An IPv4 address and its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d) are different values: call unmap() where they should compare equal,
// as the transport does for every received source. Parsing is strict and never consults the OS:
// no leading zeros in IPv4 parts, no IPv4 with a zone, IPv6 with a port only in brackets.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavo::net {

class Addr {
 public:
  Addr() = default;  // invalid

  static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4({a, b, c, d}); }
  static Addr v4(const std::array<uint8_t, 4>& bytes);
  static Addr v4(uint32_t hostOrder);
  static Addr v6(const std::array<uint8_t, 16>& bytes, std::string_view zone = {});

  // Parses "192.168.1.20", "fe80::1", "fe80::1%eth0", "::ffff:10.0.0.1".
  static Result<Addr> parse(std::string_view text);

  bool valid() const { return family_ != Family::none; }
  bool is4() const { return family_ == Family::v4; }
  bool is6() const { return family_ == Family::v6; }
  bool is4in6() const;  // ::ffff:a.b.c.d

  // The plain IPv4 address for an IPv4-mapped IPv6 one; any other address unchanged.
  Addr unmap() const;

  // The 4 bytes of an IPv4 address (or of an IPv4-mapped one); zeros for anything else.
  std::array<uint8_t, 4> as4() const;
  // The address as 16 bytes; IPv4 in its mapped form.
  std::array<uint8_t, 16> as16() const;
  // The IPv4 address as one number in host order (a.b.c.d → a<<24 | ...); 0 for non-IPv4.
  uint32_t v4Number() const;
  std::string_view zone() const { return zone_; }
  int bitLength() const { return is4() ? 32 : is6() ? 128 : 0; }

  bool isUnspecified() const;  // 0.0.0.0, ::
  bool isLoopback() const;     // 127.0.0.0/8, ::1
  bool isLinkLocal() const;    // 169.254.0.0/16, fe80::/10 (unicast)
  bool isPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7

  // Dotted decimal, or RFC 5952 text for IPv6 ("::ffff:1.2.3.4" for mapped ones, "%zone" appended);
  // the invalid address prints as "invalid IP".
  std::string toString() const;

  // Invalid < IPv4 < IPv6; then by bytes, then by zone.
  std::strong_ordering operator<=>(const Addr& other) const;
  bool operator==(const Addr& other) const = default;

  size_t hash() const;

 private:
  enum class Family : uint8_t { none, v4, v6 };
  Family family_ = Family::none;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in bytes_[0..3]
  std::string zone_;
};

// A decimal port number, 0 to 65535, with no sign or blanks.
Result<uint16_t> parsePort(std::string_view text);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // Parses "10.0.0.1:51820" and "[fe80::1%eth0]:51820"; the port is decimal, 0 to 65535.
  static Result<AddrPort> parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool valid() const { return addr_.valid(); }

  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;

  // The bytes that identify this destination to the WireGuard device (Endpoint::DstToBytes):
  // 4 address bytes for IPv4, 16 followed by the zone's text for IPv6 (nothing for the invalid
  // address), then the port as 2 bytes, low byte first. Equal bytes mean an equal AddrPort.
  std::vector<uint8_t> DstToBytes() const;

  std::strong_ordering operator<=>(const AddrPort& other) const = default;
  bool operator==(const AddrPort& other) const = default;

  size_t hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // `bits` must be within 0..addr.bitLength() and addr unzoned; otherwise the prefix is invalid.
  Prefix(Addr addr, int bits);

  // Parses "10.77.0.0/16". The address keeps the bits past the length ("10.77.0.5/16" is the
  // prefix 10.77.0.0/16 as seen from 10.77.0.5); masked() drops them.
  static Result<Prefix> parse(std::string_view text);

  bool valid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }

  Prefix masked() const;
  // The network mask as an address of the prefix's family (255.255.0.0 for a /16).
  Addr mask() const;

  // True for an address of the same family whose first bits() bits match. An IPv4-mapped IPv6
  // address is not inside an IPv4 prefix (unmap it first); zoned addresses are never inside.
  bool contains(const Addr& a) const;

  std::string toString() const;  // "10.77.0.0/16"

  bool operator==(const Prefix& other) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace kavo::net

template <>
struct std::hash<kavo::net::Addr> {
  size_t operator()(const kavo::net::Addr& a) const { return a.hash(); }
};
template <>
struct std::hash<kavo::net::AddrPort> {
  size_t operator()(const kavo::net::AddrPort& a) const { return a.hash(); }
};

template <>
struct fmt::formatter<kavo::net::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavo::net::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<kavo::net::AddrPort> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavo::net::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<kavo::net::Prefix> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavo::net::Prefix& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.toString(), ctx);
  }
};
