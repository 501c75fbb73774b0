#pragma once
// The few fields of inner IPv4 and IPv6 headers the device reads: version, length and addresses.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavo::wg {

struct IPHeader {
  std::span<const uint8_t> source;
  std::span<const uint8_t> destination;
  size_t length = 0;  // the whole packet as the header gives it
  bool valid = false;
};

// Reads the header of an IPv4 or IPv6 packet; invalid when too short for its header or for the
// length the header claims, or of another version.
inline IPHeader parseIPHeader(std::span<const uint8_t> p) {
  IPHeader h;
  if (p.empty()) return h;
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    h.length = size_t(p[2]) << 8 | p[3];
    h.source = p.subspan(12, 4);
    h.destination = p.subspan(16, 4);
    h.valid = h.length >= 20 && h.length <= p.size();
  } else if (version == 6 && p.size() >= 40) {
    h.length = 40 + (size_t(p[4]) << 8 | p[5]);
    h.source = p.subspan(8, 16);
    h.destination = p.subspan(24, 16);
    h.valid = h.length <= p.size();
  }
  return h;
}

}  // namespace kavo::wg
