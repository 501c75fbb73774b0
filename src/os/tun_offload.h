#pragma once
// Offloads of the Linux TUN driver, done in user space: the driver hands over TCP and UDP
// "super-packets" of up to 64 KiB and packets whose checksum is left unfinished, each behind a
// virtio-net header, and the device must pass on ordinary packets. Reading one super-packet
// instead of dozens of segments is what makes the TUN reader keep up with a fast TCP sender.
//
// Plain packet arithmetic without OS headers, so it is tested on every platform.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace kavo::os {

// The header in front of every packet (struct virtio_net_hdr, in host byte order).
struct VirtioNetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;  // flags: the checksum at csumStart+csumOffset is partial
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;  // payload bytes per segment
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr parse(std::span<const uint8_t, kSize> bytes);
  void store(std::span<uint8_t, kSize> bytes) const;
};

// The ones' complement sum of `data` folded to 16 bits (not inverted), added to `initial`.
uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial = 0);

// How many ordinary packets `packet` (what followed the header) becomes.
Result<size_t> segmentCount(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);

// Writes packets first, first+1, ... of `packet` into out[i] from byte `offset` on, with their
// lengths in sizes[i], until out is full or the packets end; returns how many it wrote. A
// packet without segmentation is packet 0 with its checksum completed. Fails on a packet the
// driver would not make (unknown type, headers cut short) or a buffer too small for a segment.
//
// A TCP super-packet becomes segments of consecutive sequence numbers; a UDP one (UDP
// segmentation) becomes datagrams of gsoSize payload bytes each, the last maybe shorter.
//
// With `deferChecksums`, the segments of a super-packet keep only their pseudo-header's sum in
// the transport checksum field, as the driver leaves a partial checksum, and
// finishSegmentChecksum completes each later: summing every byte again is the costly part of the
// split, and that way it can run on other threads than the one reading.
Result<size_t> segment(const VirtioNetHdr& hdr, std::span<uint8_t> packet, size_t first,
                       std::span<const std::span<uint8_t>> out, std::span<size_t> sizes, size_t offset,
                       bool deferChecksums = false);

// Completes the TCP or UDP checksum of a segment that segment() cut with deferred checksums; the
// result is the same bytes as a segment cut without.
void finishSegmentChecksum(std::span<uint8_t> segment);

}  // namespace kavo::os

namespace kavo::os {

// A run of consecutive segments of one TCP flow, or datagrams of one UDP flow, that the kernel can
// take as one super-packet: the merged headers (the first segment's, with lengths and checksums
// for the whole) followed by the payload of every segment after its own headers, in order.
struct SegmentRun {
  static constexpr size_t kMaxHeader = 60 + 60;  // IPv6 header or the longest IPv4 one, longest TCP one

  size_t count = 1;  // packets in the run; 1: write the first packet as it is
  VirtioNetHdr hdr;  // the header to write before a run of more than one
  std::array<uint8_t, kMaxHeader> header{};
  size_t headerLen = 0;  // bytes of header; every packet of the run has its payload from here on
};

// How many packets from packets[0] on form one run, and for a run of more than one, its header.
// Only plain TCP data segments (ACK, and PSH on the last) of identical headers and contiguous
// sequence numbers join, and with `joinUdp` (a kernel that takes UDP segmentation) UDP datagrams
// of identical headers, all of the first one's size but the last, which may be shorter; each with
// an IPv4 header checksum that verifies, up to `maxPackets` and 64 KiB. The transport checksums
// are not checked: the caller hands over only packets that it has authenticated (the WireGuard
// device's decrypted packets), whose bytes are the sender's.
SegmentRun nextRun(std::span<const std::span<const uint8_t>> packets, size_t maxPackets, bool joinUdp);

}  // namespace kavo::os
