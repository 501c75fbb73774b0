// The Linux offloads are really in use: a run sent at once arrives as one coalesced read; and
// neither path allocates per datagram.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "base/bytes.h"
#include "base/testing/alloc_counter/alloc_counter.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

using kavo::testing::allocations;

// Both families carry the offloads and the allocation-free paths alike.
const Addr kLoopbacks[] = {Addr::v4(127, 0, 0, 1), *Addr::parse("::1")};

TEST(UdpOffloads, RunTravelsSegmentedAndArrivesCoalesced) {
  for (const Addr& lo : kLoopbacks) {
    SCOPED_TRACE(lo.toString());
    auto a = UdpSocket::bind(AddrPort(lo, 0));
    auto b = UdpSocket::bind(AddrPort(lo, 0));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->segmentsOnSend()) << "this kernel should accept segmented sends";
    UdpReader reader(*b);
    ASSERT_TRUE(reader.coalescing());

    const Bytes d(1200, 'k');
    std::vector<std::span<const uint8_t>> views(20, d);
    ASSERT_TRUE(a->sendBatch(views, AddrPort(lo, b->localPort())));
    std::vector<Bytes> storage(64, Bytes(1500));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(64);
    std::vector<AddrPort> from(64);
    auto n = reader.receive(bufs, sizes, from);
    ASSERT_TRUE(n) << n.error().message();
    // One segmented send of 20 is one skb; read with coalescing it is one run of all 20.
    EXPECT_EQ(*n, 20u);
    for (size_t i = 0; i < *n; ++i) EXPECT_EQ(sizes[i], 1200u);
    EXPECT_TRUE(a->segmentsOnSend());
  }
}

// The descriptor behind a socket bound to `port` (the socket does not give it out).
int descriptorOf(uint16_t port, int family = AF_INET) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.ss_family != family) continue;
    const uint16_t bound = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port;
    if (ntohs(bound) == port) return fd;
  }
  return -1;
}

// A socket without UDP checksums cannot send segmented runs: the kernel refuses the first one, the
// socket sends it again as plain datagrams and never tries segmenting again.
TEST(UdpOffloads, RefusedSegmentationFallsBackOnceAndLosesNothing) {
  const Addr lo = Addr::v4(127, 0, 0, 1);
  auto a = UdpSocket::bind(AddrPort(lo, 0));
  auto b = UdpSocket::bind(AddrPort(lo, 0));
  ASSERT_TRUE(a && b);
  const int fd = descriptorOf(a->localPort());
  ASSERT_GE(fd, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  ASSERT_TRUE(a->segmentsOnSend());

  std::vector<Bytes> payloads;
  for (int i = 0; i < 20; ++i) payloads.push_back(Bytes(1000, uint8_t(i)));
  std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
  auto sent = a->sendBatch(views, AddrPort(lo, b->localPort()));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(a->segmentsOnSend(1000));
  for (int i = 0; i < 20; ++i) {
    uint8_t buf[1500];
    auto got = b->receiveFrom(buf);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(Bytes(buf, buf + got->size), payloads[i]) << i;
  }
  ASSERT_TRUE(a->sendBatch(views, AddrPort(lo, b->localPort())));  // plain from now on
}

// Segments larger than the path carries (here a socket MTU of 1500, as a link MTU raised past the
// underlay's gives) are refused: they go plain from then on, and smaller ones keep the offload.
TEST(UdpOffloads, SegmentsLargerThanThePathGoPlainWhileSmallerOnesStaySegmented) {
  const Addr lo = *Addr::parse("::1");
  auto a = UdpSocket::bind(AddrPort(lo, 0));
  auto b = UdpSocket::bind(AddrPort(lo, 0));
  ASSERT_TRUE(a && b);
  const int fd = descriptorOf(a->localPort(), AF_INET6);
  ASSERT_GE(fd, 0);
  int mtu = 1500;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
  UdpReader reader(*b);
  std::vector<Bytes> storage(64, Bytes(4000));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(64);
  std::vector<AddrPort> from(64);
  const AddrPort to(lo, b->localPort());

  const Bytes big(2000, 'b');
  std::vector<std::span<const uint8_t>> bigs(10, big);
  auto sentBig = a->sendBatch(bigs, to);
  ASSERT_TRUE(sentBig) << sentBig.error().message();
  for (size_t got = 0; got < bigs.size();) {
    auto n = reader.receive(bufs, sizes, from);
    ASSERT_TRUE(n) << n.error().message();
    for (size_t i = 0; i < *n; ++i) ASSERT_EQ(Bytes(storage[i].begin(), storage[i].begin() + sizes[i]), big);
    got += *n;
  }
  EXPECT_FALSE(a->segmentsOnSend(2000));
  EXPECT_TRUE(a->segmentsOnSend(1200));

  const Bytes small(1200, 's');
  std::vector<std::span<const uint8_t>> smalls(20, small);
  ASSERT_TRUE(a->sendBatch(smalls, to));
  auto n = reader.receive(bufs, sizes, from);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 20u) << "the small ones were not sent as one segmented run";
}

TEST(UdpOffloads, SendingAndReadingRunsAllocatesNothing) {
  for (const Addr& lo : kLoopbacks) {
    SCOPED_TRACE(lo.toString());
    auto a = UdpSocket::bind(AddrPort(lo, 0));
    auto b = UdpSocket::bind(AddrPort(lo, 0));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->setBufferSizes(4 << 20, 4 << 20));
    UdpReader reader(*b);
    const AddrPort to(lo, b->localPort());
    const Bytes d(1400, 'k');
    std::vector<std::span<const uint8_t>> views(40, d);
    std::vector<Bytes> storage(64, Bytes(1500));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(64);
    std::vector<AddrPort> from(64);
    auto round = [&] {
      if (!a->sendBatch(views, to)) return false;
      for (size_t got = 0; got < views.size();) {
        auto n = reader.receive(bufs, sizes, from);
        if (!n) return false;
        got += *n;
      }
      return true;
    };
    ASSERT_TRUE(round());
    const uint64_t before = allocations();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(round());
    EXPECT_EQ(allocations() - before, 0u) << "for 4000 datagrams";
  }
}

}  // namespace
}  // namespace kavo::net
