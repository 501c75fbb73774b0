#include "wg/allowed_ips.h"

namespace kavo::wg {

IPPrefix IPPrefix::masked(const IP& ip, int bits) {
  IPPrefix p;
  p.ip = ip;
  const int total = ip.len * 8;
  bits = std::clamp(bits, 0, total);
  p.bits = uint8_t(bits);
  for (int i = 0; i < ip.len; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    p.ip.bytes[i] &= uint8_t(0xff00 >> keep);
  }
  return p;
}

}  // namespace kavo::wg
