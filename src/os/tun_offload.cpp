#include "os/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace kavo::os {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8, p[1] = v & 0xff;
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24, p[1] = (v >> 16) & 0xff, p[2] = (v >> 8) & 0xff, p[3] = v & 0xff;
}

// Where the headers of a TCP or UDP super-packet end and what they are.
struct Layout {
  bool v4 = false;
  bool udp = false;   // UDP datagrams (each segment one datagram); else TCP
  size_t ipLen = 0;   // IP header bytes; the transport header starts here
  size_t hdrLen = 0;  // IP and transport headers together; the payload starts here
};

// Where the transport checksum field lies in a segment of `l`, from the transport header.
size_t checksumAt(const Layout& l) {
  return l.udp ? 6 : 16;
}

Result<Layout> superLayout(const VirtioNetHdr& hdr, std::span<const uint8_t> p) {
  Layout l;
  const uint8_t type = hdr.gsoType & ~VirtioNetHdr::kGsoEcn;
  if (p.empty()) return errorf("tun: paquete vacío");
  const int version = p[0] >> 4;
  // UDP segmentation names no family: the packet's own version tells.
  l.udp = type == VirtioNetHdr::kGsoUdpL4;
  const uint8_t proto = l.udp ? kProtoUdp : kProtoTcp;
  if ((type == VirtioNetHdr::kGsoTcpV4 || l.udp) && version == 4 && p.size() >= 20) {
    l.v4 = true;
    l.ipLen = size_t(p[0] & 0x0f) * 4;
    if (l.ipLen < 20 || p[9] != proto) return errorf("tun: segmento IPv4 no válido");
  } else if ((type == VirtioNetHdr::kGsoTcpV6 || l.udp) && version == 6 && p.size() >= 40) {
    // The driver only segments directly behind the fixed header (no extension headers).
    l.ipLen = 40;
    if (p[6] != proto) return errorf("tun: segmento IPv6 no válido");
  } else {
    return errorf("tun: tipo de segmentación desconocido: {}", hdr.gsoType);
  }
  if (l.udp) {
    l.hdrLen = l.ipLen + 8;
    if (p.size() < l.hdrLen) return errorf("tun: cabecera UDP incompleta");
  } else {
    if (p.size() < l.ipLen + 20) return errorf("tun: cabecera TCP incompleta");
    l.hdrLen = l.ipLen + size_t(p[l.ipLen + 12] >> 4) * 4;
    if (l.hdrLen < l.ipLen + 20 || p.size() < l.hdrLen) return errorf("tun: cabecera TCP incompleta");
  }
  if (hdr.gsoSize == 0) return errorf("tun: tamaño de segmento nulo");
  return l;
}

// The sum of a segment's pseudo-header (addresses, protocol, length), not inverted.
uint16_t pseudoHeaderSum(bool v4, uint8_t proto, const uint8_t* ip, size_t l4Len) {
  uint8_t pseudo[8] = {0, 0, 0, 0, 0, 0, 0, proto};
  store32(pseudo, static_cast<uint32_t>(l4Len));
  const uint16_t sum = onesSum(pseudo);
  return v4 ? onesSum({ip + 12, 8}, sum) : onesSum({ip + 8, 32}, sum);
}

// The checksum of a segment whose checksum field is zero: pseudo-header plus segment. A computed 0
// is sent as 0xffff: for UDP, 0 would mean "no checksum" (TCP takes either).
uint16_t transportChecksum(bool v4, uint8_t proto, const uint8_t* ip, std::span<const uint8_t> l4) {
  const auto sum = static_cast<uint16_t>(~onesSum(l4, pseudoHeaderSum(v4, proto, ip, l4.size())));
  return proto == kProtoUdp && sum == 0 ? 0xffff : sum;
}

// Completes a checksum the driver left partial: the field holds the pseudo-header's sum already.
Result<void> completeChecksum(const VirtioNetHdr& hdr, std::span<uint8_t> p) {
  const size_t at = size_t(hdr.csumStart) + hdr.csumOffset;
  if (hdr.csumStart >= p.size() || at + 2 > p.size()) return errorf("tun: suma de control fuera del paquete");
  uint16_t sum = static_cast<uint16_t>(~onesSum(p.subspan(hdr.csumStart)));
  // A computed 0 is sent as 0xffff: for UDP, 0 would mean "no checksum".
  store16(p.data() + at, sum == 0 ? 0xffff : sum);
  return ok();
}

}  // namespace

VirtioNetHdr VirtioNetHdr::parse(std::span<const uint8_t, kSize> b) {
  auto host16 = [&](size_t i) {
    uint16_t v;
    std::memcpy(&v, b.data() + i, 2);
    return v;
  };
  return {b[0], b[1], host16(2), host16(4), host16(6), host16(8)};
}

uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial) {
  // The ones' complement sum does not depend on byte order as long as it is the same throughout
  // (RFC 1071), nor on the width it is summed in: add the data as native 64-bit words, each carry
  // out of the top brought back in at the bottom (the end-around carry), fold, then turn the
  // result to network order. Four independent sums keep the carries of one add off the next.
  const uint8_t* p = data.data();
  size_t n = data.size();
  auto load = [](const uint8_t* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto add = [](uint64_t sum, uint64_t w) {
    sum += w;
    return sum + (sum < w);
  };
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 32; p += 32, n -= 32) {
    s0 = add(s0, load(p));
    s1 = add(s1, load(p + 8));
    s2 = add(s2, load(p + 16));
    s3 = add(s3, load(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) s0 = add(s0, load(p));
  uint8_t tail[8] = {};  // the last bytes, zero-padded: an odd byte is the high half of a word
  if (n > 0) std::memcpy(tail, p, n);
  uint64_t sum = add(add(add(add(s0, load(tail)), s1), s2), s3);
  sum = (sum & 0xffffffff) + (sum >> 32);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t folded = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  uint64_t total = uint64_t(folded) + initial;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint16_t>(total);
}

Result<size_t> segmentCount(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  if ((hdr.gsoType & ~VirtioNetHdr::kGsoEcn) == VirtioNetHdr::kGsoNone) return size_t{1};
  auto l = superLayout(hdr, packet);
  if (!l) return l.error();
  const size_t payload = packet.size() - l->hdrLen;
  return std::max<size_t>(1, (payload + hdr.gsoSize - 1) / hdr.gsoSize);
}

Result<size_t> segment(const VirtioNetHdr& hdr, std::span<uint8_t> packet, size_t first,
                       std::span<const std::span<uint8_t>> out, std::span<size_t> sizes, size_t offset,
                       bool deferChecksums) {
  if (out.empty()) return size_t{0};
  if ((hdr.gsoType & ~VirtioNetHdr::kGsoEcn) == VirtioNetHdr::kGsoNone) {
    if (first > 0) return size_t{0};
    if (out[0].size() < offset + packet.size()) return errorf("tun: paquete mayor que el búfer");
    if (hdr.flags & VirtioNetHdr::kNeedsCsum) {
      if (auto done = completeChecksum(hdr, packet); !done) return done.error();
    }
    std::memcpy(out[0].data() + offset, packet.data(), packet.size());
    sizes[0] = packet.size();
    return size_t{1};
  }

  auto layout = superLayout(hdr, packet);
  if (!layout) return layout.error();
  const Layout& l = *layout;
  const size_t payload = packet.size() - l.hdrLen;
  const size_t count = std::max<size_t>(1, (payload + hdr.gsoSize - 1) / hdr.gsoSize);
  const uint32_t seq = l.udp ? 0 : load32(packet.data() + l.ipLen + 4);
  const uint16_t ipId = l.v4 ? load16(packet.data() + 4) : 0;
  const uint8_t tcpFlags = l.udp ? 0 : packet[l.ipLen + 13];
  const uint8_t proto = l.udp ? kProtoUdp : kProtoTcp;

  size_t n = 0;
  for (size_t i = first; i < count && n < out.size(); ++i, ++n) {
    const size_t start = i * hdr.gsoSize;
    const size_t len = std::min<size_t>(hdr.gsoSize, payload - std::min(payload, start));
    const size_t total = l.hdrLen + len;
    if (out[n].size() < offset + total) return errorf("tun: segmento mayor que el búfer");
    uint8_t* s = out[n].data() + offset;
    std::memcpy(s, packet.data(), l.hdrLen);
    std::memcpy(s + l.hdrLen, packet.data() + l.hdrLen + start, len);

    if (l.v4) {
      store16(s + 2, static_cast<uint16_t>(total));
      store16(s + 4, static_cast<uint16_t>(ipId + i));
      store16(s + 10, 0);
      store16(s + 10, static_cast<uint16_t>(~onesSum({s, l.ipLen})));
    } else {
      store16(s + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* l4 = s + l.ipLen;
    const size_t l4Len = total - l.ipLen;
    if (l.udp) {
      store16(l4 + 4, static_cast<uint16_t>(l4Len));  // each segment is a datagram of its own
    } else {
      store32(l4 + 4, seq + static_cast<uint32_t>(start));
      uint8_t flags = tcpFlags;
      if (i + 1 < count) flags &= ~(kTcpFin | kTcpPsh);  // only the last segment ends the write
      if (i > 0) flags &= ~kTcpCwr;                      // congestion reduced once, in the first
      l4[13] = flags;
    }
    uint8_t* field = l4 + checksumAt(l);
    store16(field, 0);
    if (deferChecksums)
      store16(field, pseudoHeaderSum(l.v4, proto, s, l4Len));
    else
      store16(field, transportChecksum(l.v4, proto, s, {l4, l4Len}));
    sizes[n] = total;
  }
  return n;
}

void finishSegmentChecksum(std::span<uint8_t> p) {
  // The field holds the pseudo-header's sum, so one sum over the segment as it is gives the whole.
  if (p.empty()) return;
  const bool v4 = (p[0] >> 4) == 4;
  const size_t ipLen = v4 ? size_t(p[0] & 0x0f) * 4 : 40;
  if (p.size() < ipLen + 8) return;
  Layout l;
  l.udp = (v4 ? p[9] : p[6]) == kProtoUdp;
  if (!l.udp && p.size() < ipLen + 20) return;
  auto l4 = p.subspan(ipLen);
  const auto sum = static_cast<uint16_t>(~onesSum(l4));
  store16(l4.data() + checksumAt(l), l.udp && sum == 0 ? 0xffff : sum);
}

}  // namespace kavo::os

namespace kavo::os {
namespace {

constexpr uint8_t kTcpAck = 0x10;

// A segment that may join a run: its layout and the fields a run compares (seq and flags: TCP).
struct Segment {
  Layout l;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// The segment's layout when it is a plain TCP data segment or a UDP datagram with data, with a
// valid IPv4 header checksum. Its transport checksum is taken as it is, not summed again: the
// device writes only packets that passed their authentication tag, so the segment holds exactly
// what the peer's device sent, and a second pass over every byte would cost as much as the rest
// of the merge.
std::optional<Segment> dataSegment(std::span<const uint8_t> p) {
  if (p.size() < 28) return std::nullopt;
  Segment s;
  uint8_t proto = 0;
  if ((p[0] >> 4) == 4) {
    // No options, no fragments, and the length the header claims.
    proto = p[9];
    if (p[0] != 0x45 || (load16(p.data() + 6) & 0x3fff) != 0 || load16(p.data() + 2) != p.size() ||
        onesSum(p.first(20)) != 0xffff)
      return std::nullopt;
    s.l.v4 = true;
    s.l.ipLen = 20;
  } else if ((p[0] >> 4) == 6) {
    proto = p[6];
    if (p.size() < 48 || size_t(load16(p.data() + 4)) + 40 != p.size()) return std::nullopt;
    s.l.ipLen = 40;
  } else {
    return std::nullopt;
  }
  if (proto == kProtoUdp) {
    s.l.udp = true;
    s.l.hdrLen = s.l.ipLen + 8;
    if (s.l.hdrLen >= p.size() || load16(p.data() + s.l.ipLen + 4) != p.size() - s.l.ipLen)
      return std::nullopt;
    s.payload = p.size() - s.l.hdrLen;
    return s;
  }
  if (proto != kProtoTcp || p.size() < s.l.ipLen + 20) return std::nullopt;
  s.l.hdrLen = s.l.ipLen + size_t(p[s.l.ipLen + 12] >> 4) * 4;
  if (s.l.hdrLen < s.l.ipLen + 20 || s.l.hdrLen >= p.size()) return std::nullopt;
  s.payload = p.size() - s.l.hdrLen;
  s.seq = load32(p.data() + s.l.ipLen + 4);
  s.flags = p[s.l.ipLen + 13];
  if ((s.flags & ~kTcpPsh) != kTcpAck || load16(p.data() + s.l.ipLen + 18) != 0) return std::nullopt;
  return s;
}

// True when b's headers equal a's in everything but the fields each segment has of its own:
// IPv4 length, id and checksum; IPv6 payload length; TCP sequence number, PSH and checksum; UDP
// length and checksum.
bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b, const Layout& l) {
  auto same = [&](size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
  };
  const size_t t = l.ipLen;
  const bool ip = l.v4 ? same(0, 2) && same(6, 10) && same(12, 20) : same(0, 4) && same(6, 40);
  if (l.udp) return ip && same(t, t + 4);
  return ip && same(t, t + 4) && same(t + 8, t + 13) && same(t + 14, t + 16) && same(t + 18, l.hdrLen);
}

}  // namespace

SegmentRun nextRun(std::span<const std::span<const uint8_t>> packets, size_t maxPackets, bool joinUdp) {
  SegmentRun run;
  if (packets.size() < 2 || maxPackets < 2) return run;
  const auto first = dataSegment(packets[0]);
  if (!first || (first->l.udp ? !joinUdp : (first->flags & kTcpPsh) != 0)) return run;
  const Layout& l = first->l;
  const size_t gsoSize = first->payload;
  size_t total = packets[0].size();
  uint32_t nextSeq = first->seq + static_cast<uint32_t>(gsoSize);
  bool pushed = false;
  while (run.count < packets.size() && run.count < maxPackets) {
    const auto p = packets[run.count];
    const auto s = dataSegment(p);
    if (!s || s->l.udp != l.udp || s->l.hdrLen != l.hdrLen || s->l.v4 != l.v4 ||
        (!l.udp && s->seq != nextSeq) || s->payload > gsoSize || total + s->payload > 65535 ||
        !sameFlow(packets[0], p, l))
      break;
    total += s->payload;
    nextSeq += static_cast<uint32_t>(s->payload);
    ++run.count;
    // A short segment or a push ends the run, as it ends the sender's write.
    if (s->payload < gsoSize || (s->flags & kTcpPsh)) {
      pushed = s->flags & kTcpPsh;
      break;
    }
  }
  if (run.count < 2) return run;

  run.headerLen = l.hdrLen;
  uint8_t* h = run.header.data();
  std::memcpy(h, packets[0].data(), l.hdrLen);
  if (l.v4) {
    store16(h + 2, static_cast<uint16_t>(total));
    store16(h + 10, 0);
    store16(h + 10, static_cast<uint16_t>(~onesSum({h, 20})));
  } else {
    store16(h + 4, static_cast<uint16_t>(total - 40));
  }
  uint8_t* l4 = h + l.ipLen;
  if (l.udp) store16(l4 + 4, static_cast<uint16_t>(total - l.ipLen));
  if (pushed) l4[13] |= kTcpPsh;
  // With a partial checksum the field holds the pseudo-header's sum; the kernel finishes it if the
  // packet ever needs a real one.
  store16(l4 + checksumAt(l), pseudoHeaderSum(l.v4, l.udp ? kProtoUdp : kProtoTcp, h, total - l.ipLen));

  run.hdr.flags = VirtioNetHdr::kNeedsCsum;
  run.hdr.gsoType = l.udp  ? VirtioNetHdr::kGsoUdpL4
                    : l.v4 ? VirtioNetHdr::kGsoTcpV4
                           : VirtioNetHdr::kGsoTcpV6;
  run.hdr.hdrLen = static_cast<uint16_t>(l.hdrLen);
  run.hdr.gsoSize = static_cast<uint16_t>(gsoSize);
  run.hdr.csumStart = static_cast<uint16_t>(l.ipLen);
  run.hdr.csumOffset = static_cast<uint16_t>(checksumAt(l));
  return run;
}

void VirtioNetHdr::store(std::span<uint8_t, kSize> b) const {
  auto host16 = [&](size_t i, uint16_t v) { std::memcpy(b.data() + i, &v, 2); };
  b[0] = flags, b[1] = gsoType;
  host16(2, hdrLen), host16(4, gsoSize), host16(6, csumStart), host16(8, csumOffset);
}

}  // namespace kavo::os
