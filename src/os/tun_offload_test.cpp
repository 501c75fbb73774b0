#include "os/tun_offload.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::os {
namespace {

using Bytes = std::vector<uint8_t>;

// The textbook checksum, 16 bits at a time, as the reference for the fast one.
uint16_t referenceSum(std::span<const uint8_t> data, uint32_t initial = 0) {
  uint32_t sum = initial;
  for (size_t i = 0; i < data.size(); i += 2) sum += (data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(get16(p)) << 16 | get16(p + 2);
}

// True when the transport checksum of an IPv4 or IPv6 packet (TCP or UDP) verifies.
bool transportChecksumOk(const uint8_t* ip, size_t len) {
  const bool v4 = (ip[0] >> 4) == 4;
  const size_t ipLen = v4 ? (ip[0] & 0xf) * 4 : 40;
  Bytes pseudo;
  if (v4)
    pseudo.assign(ip + 12, ip + 20);
  else
    pseudo.assign(ip + 8, ip + 40);
  const size_t l4 = len - ipLen;
  for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(l4 >> 8), uint8_t(l4), uint8_t(0), uint8_t(0), uint8_t(0),
                    uint8_t(v4 ? ip[9] : ip[6])})
    pseudo.push_back(b);
  pseudo.insert(pseudo.end(), ip + ipLen, ip + len);
  return referenceSum(pseudo) == 0xffff;
}

constexpr uint8_t kAck = 0x10, kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

// A TCP super-packet as the driver hands it over: one IP header, one TCP header (with 12 bytes of
// options), `payload` bytes; checksums left for the device.
Bytes superPacket(bool v4, size_t payload, uint8_t flags) {
  const size_t ipLen = v4 ? 20 : 40, tcpLen = 32;
  Bytes p(ipLen + tcpLen + payload);
  if (v4) {
    p[0] = 0x45, p[4] = 0x12, p[5] = 0x34, p[8] = 64, p[9] = 6;
    uint8_t addrs[] = {10, 1, 0, 1, 10, 1, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60, p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  }
  uint8_t* tcp = &p[ipLen];
  tcp[0] = 0x1f, tcp[1] = 0x90, tcp[2] = 0xc3, tcp[3] = 0x50;
  tcp[4] = 0xff, tcp[5] = 0xff, tcp[6] = 0xff, tcp[7] = 0x00;  // sequence number near wrapping
  tcp[12] = (tcpLen / 4) << 4, tcp[13] = flags;
  for (size_t i = 0; i < payload; ++i) p[ipLen + tcpLen + i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

VirtioNetHdr gso(bool v4, uint16_t size) {
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gsoType = v4 ? VirtioNetHdr::kGsoTcpV4 : VirtioNetHdr::kGsoTcpV6;
  h.gsoSize = size;
  h.csumStart = v4 ? 20 : 40;
  h.csumOffset = 16;
  return h;
}

struct Out {
  static constexpr size_t kOffset = 16;
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  explicit Out(size_t n, size_t size = 1600) : storage(n, Bytes(size)), sizes(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  const uint8_t* packet(size_t i) const { return storage[i].data() + kOffset; }
};

TEST(TunOffload, OnesSumMatchesTheTextbookSum) {
  std::mt19937 rng(7);
  // Random bytes, and bytes that carry out of every wide add (all ones, top bits set, a sum one
  // short of wrapping).
  const struct {
    const char* name;
    std::function<uint8_t(size_t)> byte;
  } fills[] = {
      {"random", [&](size_t) { return static_cast<uint8_t>(rng()); }},
      {"0xff", [](size_t) { return uint8_t{0xff}; }},
      {"0x80", [](size_t) { return uint8_t{0x80}; }},
      {"0xfffe", [](size_t i) { return static_cast<uint8_t>(i % 2 ? 0xfe : 0xff); }},
      {"zero", [](size_t) { return uint8_t{0}; }},
  };
  // Every length that leaves a different tail behind the wide words, at every alignment.
  std::vector<size_t> lengths = {1379, 1380, 65535};
  for (size_t len = 0; len <= 72; ++len) lengths.push_back(len);
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 9000);
  Bytes data(65535 + 8);
  for (const auto& fill : fills) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = fill.byte(i);
    for (size_t len : lengths) {
      for (size_t at = 0; at < 8; ++at) {
        const auto view = std::span<const uint8_t>(data).subspan(at, len);
        ASSERT_EQ(onesSum(view), referenceSum(view)) << fill.name << ": " << len << " bytes from " << at;
        ASSERT_EQ(onesSum(view, 0xfffe), referenceSum(view, 0xfffe))
            << fill.name << ": " << len << " bytes from " << at << " after an initial sum";
      }
    }
  }
  const auto some = std::span<const uint8_t>(data).first(1001);
  EXPECT_EQ(onesSum(some, 0x1fffe), referenceSum(some, 0x1fffe))
      << "the initial sum is added with its carries";
  Bytes ones(4096, 0xff);
  EXPECT_EQ(onesSum(ones), 0xffff) << "carries lost in the wide accumulator";
}

TEST(TunOffload, SplitsTcpSuperPacketsIntoValidSegments) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const size_t ipLen = v4 ? 20 : 40, hdrLen = ipLen + 32, mss = 1000, payload = 3 * mss + 300;
    Bytes p = superPacket(v4, payload, kAck | kPsh | kFin | kCwr);
    const Bytes original = p;
    const auto hdr = gso(v4, mss);
    ASSERT_EQ(segmentCount(hdr, p).value_or(0), 4u);

    // Two buffers per call: the segments come out over two calls.
    Out out(2);
    Bytes joined;
    for (size_t first = 0; first < 4; first += 2) {
      auto n = segment(hdr, p, first, out.bufs, out.sizes, Out::kOffset);
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_EQ(*n, 2u);
      for (size_t j = 0; j < 2; ++j) {
        const size_t i = first + j;
        const uint8_t* s = out.packet(j);
        const size_t len = i < 3 ? mss : 300;
        ASSERT_EQ(out.sizes[j], hdrLen + len) << "segment " << i;
        if (v4) {
          EXPECT_EQ(get16(s + 2), hdrLen + len) << "total length of " << i;
          EXPECT_EQ(get16(s + 4), 0x1234 + i) << "id of " << i;
          EXPECT_EQ(referenceSum(Bytes(s, s + 20)), 0xffff) << "IP checksum of " << i;
        } else {
          EXPECT_EQ(get16(s + 4), hdrLen - 40 + len) << "payload length of " << i;
        }
        const uint8_t* tcp = s + ipLen;
        EXPECT_EQ(get32(tcp + 4), uint32_t(0xffffff00u + i * mss)) << "sequence of " << i;
        const uint8_t flags = tcp[13];
        EXPECT_TRUE(flags & kAck);
        EXPECT_EQ(bool(flags & (kFin | kPsh)), i == 3) << "FIN/PSH on " << i;
        EXPECT_EQ(bool(flags & kCwr), i == 0) << "CWR on " << i;
        EXPECT_TRUE(transportChecksumOk(s, out.sizes[j])) << "TCP checksum of " << i;
        EXPECT_TRUE(std::equal(tcp + 14, tcp + 16, original.begin() + ipLen + 14)) << "window";
        joined.insert(joined.end(), s + hdrLen, s + hdrLen + len);
      }
    }
    EXPECT_EQ(joined, Bytes(original.begin() + hdrLen, original.end()));
    EXPECT_EQ(segment(hdr, p, 4, out.bufs, out.sizes, Out::kOffset).value_or(99), 0u) << "past the end";
  }
}

// Checksums left to finish on another thread must come out as the bytes a split that does them
// at once gives: whatever the payload's bytes (random, so that any fold of the sum shows), with a
// short last segment or none, on both families.
TEST(TunOffload, DeferredChecksumsFinishToTheSameBytes) {
  std::mt19937 rng(11);
  struct Case {
    bool v4;
    size_t mss, payload;
  } cases[] = {{true, 1000, 3 * 1000 + 300},
               {false, 1000, 3 * 1000 + 300},
               {true, 1448, 8 * 1448},
               {false, 1428, 1},
               {true, 536, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v4 ? "IPv4" : "IPv6") << " mss " << c.mss << " payload "
                                    << c.payload);
    Bytes p = superPacket(c.v4, c.payload, kAck | kPsh);
    for (size_t i = (c.v4 ? 20 : 40) + 32; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
    const auto hdr = gso(c.v4, static_cast<uint16_t>(c.mss));
    const size_t count = segmentCount(hdr, p).value_or(0);
    Out now(count), later(count);
    ASSERT_EQ(segment(hdr, p, 0, now.bufs, now.sizes, Out::kOffset).value_or(0), count);
    ASSERT_EQ(segment(hdr, p, 0, later.bufs, later.sizes, Out::kOffset, true).value_or(0), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(later.sizes[i], now.sizes[i]);
      finishSegmentChecksum(std::span(later.storage[i]).subspan(Out::kOffset, later.sizes[i]));
      EXPECT_TRUE(std::equal(now.packet(i), now.packet(i) + now.sizes[i], later.packet(i)))
          << "segment " << i;
    }
  }
}

// A UDP super-packet (UDP segmentation: one IP and UDP header, `payload` bytes of random data) and
// the header the driver puts in front of it.
Bytes udpSuperPacket(bool v4, size_t payload, std::mt19937& rng) {
  Bytes p = superPacket(v4, payload + 32 - 8, 0);  // the addresses; the rest is overwritten
  const size_t ipLen = v4 ? 20 : 40;
  p.resize(ipLen + 8 + payload);
  (v4 ? p[9] : p[6]) = 17;
  uint8_t* udp = &p[ipLen];
  udp[0] = 0x30, udp[1] = 0x39, udp[2] = 0x11, udp[3] = 0x5c;
  udp[4] = udp[5] = udp[6] = udp[7] = 0;  // the driver's length and partial sum are not trusted
  for (size_t i = ipLen + 8; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
  return p;
}

VirtioNetHdr uso(bool v4, uint16_t size) {
  VirtioNetHdr h = gso(v4, size);
  h.gsoType = VirtioNetHdr::kGsoUdpL4;
  h.csumOffset = 6;
  return h;
}

// A UDP super-packet becomes datagrams of the segment size (the last the rest), each with its own
// lengths, IPv4 id and checksums; deferred checksums finish to the same bytes.
TEST(TunOffload, SplitsUdpSuperPacketsIntoDatagrams) {
  std::mt19937 rng(13);
  struct Case {
    bool v4;
    size_t size, payload;
  } cases[] = {
      {true, 1200, 3 * 1200 + 17}, {false, 1200, 3 * 1200 + 17}, {true, 1400, 8 * 1400}, {false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v4 ? "IPv4" : "IPv6") << " size " << c.size << " payload "
                                    << c.payload);
    const Bytes original = udpSuperPacket(c.v4, c.payload, rng);
    const size_t ipLen = c.v4 ? 20 : 40, hdrLen = ipLen + 8;
    const auto hdr = uso(c.v4, static_cast<uint16_t>(c.size));
    const size_t count = segmentCount(hdr, original).value_or(0);
    ASSERT_EQ(count, (c.payload + c.size - 1) / c.size);
    Bytes p = original;
    Out now(count), later(count);
    ASSERT_EQ(segment(hdr, p, 0, now.bufs, now.sizes, Out::kOffset).value_or(0), count);
    ASSERT_EQ(segment(hdr, p, 0, later.bufs, later.sizes, Out::kOffset, true).value_or(0), count);
    Bytes joined;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* s = now.packet(i);
      const size_t len = std::min(c.size, c.payload - i * c.size);
      ASSERT_EQ(now.sizes[i], hdrLen + len) << "datagram " << i;
      if (c.v4) {
        EXPECT_EQ(get16(s + 2), hdrLen + len) << "total length of " << i;
        EXPECT_EQ(get16(s + 4), 0x1234 + i) << "id of " << i;
        EXPECT_EQ(referenceSum(Bytes(s, s + 20)), 0xffff) << "IP checksum of " << i;
      } else {
        EXPECT_EQ(get16(s + 4), 8 + len) << "payload length of " << i;
      }
      EXPECT_EQ(get16(s + ipLen + 4), 8 + len) << "UDP length of " << i;
      EXPECT_NE(get16(s + ipLen + 6), 0) << "a UDP checksum of 0 means none";
      EXPECT_TRUE(transportChecksumOk(s, now.sizes[i])) << "UDP checksum of " << i;
      joined.insert(joined.end(), s + hdrLen, s + hdrLen + len);
      finishSegmentChecksum(std::span(later.storage[i]).subspan(Out::kOffset, later.sizes[i]));
      EXPECT_TRUE(std::equal(s, s + now.sizes[i], later.packet(i))) << "deferred datagram " << i;
    }
    EXPECT_EQ(joined, Bytes(original.begin() + hdrLen, original.end()));
  }
}

TEST(TunOffload, CompletesAPartialChecksum) {
  // A UDP/IPv4 datagram whose checksum field holds the pseudo-header's sum, as the driver leaves it.
  Bytes p = {0x45, 0,    0,    33,   0,  0,  0, 0, 64, 17, 0, 0, 10, 1, 0, 1, 10, 1, 0, 2,  // IPv4
             0x30, 0x39, 0x00, 0x35, 0,  13, 0, 0,                                          // UDP
             'h',  'e',  'l',  'l',  'o'};
  Bytes pseudo = {10, 1, 0, 1, 10, 1, 0, 2, 0, 17, 0, 13};
  const uint16_t partial = referenceSum(pseudo);
  p[26] = partial >> 8, p[27] = partial & 0xff;
  VirtioNetHdr hdr;
  hdr.flags = VirtioNetHdr::kNeedsCsum;
  hdr.csumStart = 20, hdr.csumOffset = 6;
  Out out(4);
  auto n = segment(hdr, p, 0, out.bufs, out.sizes, Out::kOffset);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 1u);
  ASSERT_EQ(out.sizes[0], p.size());
  EXPECT_TRUE(transportChecksumOk(out.packet(0), out.sizes[0]));

  // Without the flag the packet passes untouched.
  Bytes plain = p;
  hdr.flags = 0;
  ASSERT_EQ(segment(hdr, plain, 0, out.bufs, out.sizes, Out::kOffset).value_or(0), 1u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.packet(0)));
}

TEST(TunOffload, RefusesWhatTheDriverWouldNotMake) {
  Bytes tcp4 = superPacket(true, 3000, kAck);
  auto udpGso = gso(true, 1000);
  udpGso.gsoType = 5;  // UDP segmentation, never enabled
  auto badCsum = VirtioNetHdr{VirtioNetHdr::kNeedsCsum, 0, 0, 0, 60000, 6};
  auto zeroSize = gso(true, 0);
  Bytes cut(tcp4.begin(), tcp4.begin() + 30);  // TCP header cut short
  struct Case {
    const char* name;
    VirtioNetHdr hdr;
    Bytes packet;
    size_t bufSize;
  } cases[] = {
      {"unknown segmentation", udpGso, tcp4, 1600},
      {"v6 type on a v4 packet", gso(false, 1000), tcp4, 1600},
      {"headers cut short", gso(true, 1000), cut, 1600},
      {"segment size 0", zeroSize, tcp4, 1600},
      {"checksum outside the packet", badCsum, Bytes(40), 1600},
      {"segment larger than the buffer", gso(true, 1000), tcp4, 1000},
      {"packet larger than the buffer", VirtioNetHdr{}, Bytes(1200), 1000},
  };
  for (auto& c : cases) {
    Out out(4, c.bufSize);
    auto n = segment(c.hdr, c.packet, 0, out.bufs, out.sizes, Out::kOffset);
    EXPECT_FALSE(n) << c.name;
  }
}

}  // namespace
}  // namespace kavo::os

namespace kavo::os {
namespace {

// Recomputes the IPv4 header checksum and the TCP checksum of a segment after a test edited it.
void refreshChecksums(Bytes& s) {
  const bool v4 = (s[0] >> 4) == 4;
  const size_t ipLen = v4 ? 20 : 40;
  if (v4) {
    s[10] = s[11] = 0;
    const uint16_t ip = ~referenceSum(Bytes(s.begin(), s.begin() + 20));
    s[10] = ip >> 8, s[11] = ip & 0xff;
  }
  s[ipLen + 16] = s[ipLen + 17] = 0;
  Bytes pseudo(v4 ? s.begin() + 12 : s.begin() + 8, s.begin() + (v4 ? 20 : 40));
  const size_t l4 = s.size() - ipLen;
  for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(l4 >> 8), uint8_t(l4), uint8_t(0), uint8_t(0), uint8_t(0),
                    uint8_t(6)})
    pseudo.push_back(b);
  pseudo.insert(pseudo.end(), s.begin() + ipLen, s.end());
  const uint16_t tcp = ~referenceSum(pseudo);
  s[ipLen + 16] = tcp >> 8, s[ipLen + 17] = tcp & 0xff;
}

// The segments the kernel would have sent for a TCP write of `payload` bytes in 1000-byte pieces.
// The segments of a TCP super-packet (or with `udp`, the datagrams of a UDP one) of 1000 bytes.
std::vector<Bytes> segmentsOf(bool v4, size_t payload, uint8_t flags, bool udp = false) {
  std::mt19937 rng(17);
  Bytes p = udp ? udpSuperPacket(v4, payload, rng) : superPacket(v4, payload, flags);
  const auto hdr = udp ? uso(v4, 1000) : gso(v4, 1000);
  const size_t count = *segmentCount(hdr, p);
  Out out(count);
  EXPECT_EQ(segment(hdr, p, 0, out.bufs, out.sizes, Out::kOffset).value_or(0), count);
  std::vector<Bytes> segs;
  for (size_t i = 0; i < count; ++i) segs.emplace_back(out.packet(i), out.packet(i) + out.sizes[i]);
  return segs;
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

TEST(TunOffload, CoalescesAFlowAndSplittingGivesTheSegmentsBack) {
  for (auto [v4, udp] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(testing::Message() << (v4 ? "IPv4" : "IPv6") << (udp ? " UDP" : " TCP"));
    const auto segs = segmentsOf(v4, 3 * 1000 + 300, kAck | kPsh, udp);
    ASSERT_EQ(segs.size(), 4u);
    const auto run = nextRun(spans(segs), 64, true);
    ASSERT_EQ(run.count, 4u);
    EXPECT_EQ(run.hdr.gsoType, udp  ? VirtioNetHdr::kGsoUdpL4
                               : v4 ? VirtioNetHdr::kGsoTcpV4
                                    : VirtioNetHdr::kGsoTcpV6);
    EXPECT_EQ(run.hdr.gsoSize, 1000);
    EXPECT_EQ(run.hdr.flags, VirtioNetHdr::kNeedsCsum);

    // What the kernel gets: the merged header, then each segment's payload. Split again, it must
    // give exactly the segments that went in.
    Bytes merged(run.header.begin(), run.header.begin() + run.headerLen);
    for (const auto& s : segs) merged.insert(merged.end(), s.begin() + run.headerLen, s.end());
    Out out(4);
    ASSERT_EQ(segment(run.hdr, merged, 0, out.bufs, out.sizes, Out::kOffset).value_or(0), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(Bytes(out.packet(i), out.packet(i) + out.sizes[i]), segs[i]) << "segment " << i;

    uint8_t raw[VirtioNetHdr::kSize];
    run.hdr.store(raw);
    const auto back = VirtioNetHdr::parse(raw);
    EXPECT_EQ(back.gsoSize, run.hdr.gsoSize);
    EXPECT_EQ(back.csumStart, run.hdr.csumStart);
    EXPECT_EQ(back.hdrLen, run.hdr.hdrLen);
  }
}

TEST(TunOffload, ARunStopsWhereTheFlowDoes) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;  // applied to the second of four IPv4 segments
    size_t want;
  } cases[] = {
      {"untouched", [](Bytes&) {}, 4},
      {"another port", [](Bytes& s) { s[22] ^= 1; }, 1},
      {"another source", [](Bytes& s) { s[15] ^= 1; }, 1},
      {"a gap in the sequence", [](Bytes& s) { s[27] ^= 1; }, 1},
      {"another acknowledgement", [](Bytes& s) { s[31] ^= 1; }, 1},
      {"other options", [](Bytes& s) { s[45] ^= 1; }, 1},
      {"another TTL", [](Bytes& s) { s[8] ^= 1; }, 1},
      {"SYN", [](Bytes& s) { s[33] |= 0x02; }, 1},
      {"FIN", [](Bytes& s) { s[33] |= kFin; }, 1},
      {"push ends the run after it", [](Bytes& s) { s[33] |= kPsh; }, 2},
      {"short segment ends the run after it",
       [](Bytes& s) {
         s.resize(s.size() - 500);
         s[2] = s.size() >> 8, s[3] = s.size() & 0xff;
       },
       2},
  };
  for (const auto& c : cases) {
    auto segs = segmentsOf(true, 4000, kAck);
    c.edit(segs[1]);
    refreshChecksums(segs[1]);
    EXPECT_EQ(nextRun(spans(segs), 64, true).count, c.want) << c.name;
  }

  // Only authenticated packets are written, so a TCP checksum is not summed again; the IPv4
  // header's, which the merged header replaces, still decides.
  auto badTcp = segmentsOf(true, 4000, kAck);
  badTcp[1][60] ^= 1;  // payload changed, checksum left as it was
  EXPECT_EQ(nextRun(spans(badTcp), 64, true).count, 4u) << "the TCP checksum was checked";
  auto badIp = segmentsOf(true, 4000, kAck);
  badIp[1][10] ^= 1;
  EXPECT_EQ(nextRun(spans(badIp), 64, true).count, 1u) << "a segment with a bad IPv4 header checksum joined";

  auto segs = segmentsOf(true, 4000, kAck);
  EXPECT_EQ(nextRun(spans(segs), 2, true).count, 2u) << "maxPackets";
  const auto tail = spans(segs);
  EXPECT_EQ(nextRun(std::span(tail).subspan(3), 64, true).count, 1u) << "one packet left";
  auto pushedFirst = segmentsOf(true, 4000, kAck);
  pushedFirst[0][33] |= kPsh;
  refreshChecksums(pushedFirst[0]);
  EXPECT_EQ(nextRun(spans(pushedFirst), 64, true).count, 1u) << "a pushed first segment";
}

// UDP datagrams join only where the kernel takes UDP super-packets, and only those of one flow
// whose sizes a split gives back.
TEST(TunOffload, AUdpRunStopsWhereTheFlowDoes) {
  const auto segs = segmentsOf(true, 4000, 0, true);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(nextRun(spans(segs), 64, false).count, 1u) << "joined without UDP segmentation";
  // A datagram one byte longer or shorter, its lengths and IPv4 checksum kept true.
  auto resize = [](Bytes& d, int by) {
    d.resize(d.size() + by);
    const size_t total = d.size(), udp = total - 20;
    d[2] = total >> 8, d[3] = total & 0xff, d[24] = udp >> 8, d[25] = udp & 0xff;
    d[10] = d[11] = 0;
    const uint16_t sum = ~referenceSum(Bytes(d.begin(), d.begin() + 20));
    d[10] = sum >> 8, d[11] = sum & 0xff;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> edit;
    size_t want;
  } cases[] = {
      {"another destination port", [](auto& s) { s[2][23] ^= 1; }, 2},
      {"a larger datagram", [&](auto& s) { resize(s[2], 1); }, 2},
      {"a short one ends it", [&](auto& s) { resize(s[1], -1); }, 2},
      {"a UDP length that lies", [](auto& s) { s[1][25]++; }, 1},
  };
  for (const auto& c : cases) {
    auto edited = segs;
    c.edit(edited);
    EXPECT_EQ(nextRun(spans(edited), 64, true).count, c.want) << c.name;
  }
}

TEST(TunOffload, ARunNeverPassesSixtyFourKibibytes) {
  const auto segs = segmentsOf(false, 100 * 1000, kAck);
  const auto run = nextRun(spans(segs), 1000, true);
  // 72 header bytes and 1000 per segment: 65 segments make 65072 bytes, 66 would pass 65535.
  EXPECT_EQ(run.count, 65u);
}

}  // namespace
}  // namespace kavo::os
