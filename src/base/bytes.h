#pragma once
// Byte buffers and big-endian (network order) loads and stores.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kavo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes as text, without copying.
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The callers guarantee room: p points at 2, 4 or 8 bytes.
inline uint16_t loadU16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t loadU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t loadU64(const uint8_t* p) {
  return uint64_t(loadU32(p)) << 32 | loadU32(p + 4);
}

inline void storeU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  storeU16(p, uint16_t(v >> 16));
  storeU16(p + 2, uint16_t(v));
}
inline void storeU64(uint8_t* p, uint64_t v) {
  storeU32(p, uint32_t(v >> 32));
  storeU32(p + 4, uint32_t(v));
}

}  // namespace kavo
