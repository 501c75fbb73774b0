// The Linux offloads are really in use: a run sent at once arrives as one coalesced read.
#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

TEST(UdpOffloads, RunTravelsSegmentedAndArrivesCoalesced) {
  const Addr lo = Addr::v4(127, 0, 0, 1);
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

}  // namespace
}  // namespace kavo::net
