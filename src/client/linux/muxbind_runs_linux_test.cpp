// Where the kernel coalesces, muxBind's UDP socket hands the device whole runs: a peer's run and a
// node's deliveries arrive as one device run each, and receiving allocates nothing per datagram,
// even when runs of several nodes have to be cut and kept for a later call; nor does a relayed
// send.
#include <gtest/gtest.h>

#include <vector>

#include "base/testing/alloc_counter/alloc_counter.h"
#include "client/muxbind.h"
#include "net/testing/loopback.h"
#include "net/udp.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::allocations;
using net::testing::kLoopback;

// A transport opened on loopback, a socket playing the server and one playing a peer, and the
// buffers of one call of the run receive function, as the device gives them.
class MuxBindRuns : public ::testing::Test {
 protected:
  static constexpr size_t kSlots = 8;

  void SetUp() override {
    bind->setServer(net::AddrPort(kLoopback, server.localPort()), NodeToken{1});
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->runReceivers.size(), 1u) << "this kernel should coalesce";
    receive = opened->runReceivers[0];
    self = net::AddrPort(kLoopback, opened->port);
    for (auto& s : storage) bufs.emplace_back(s);
  }
  void TearDown() override { (void)bind->Close(); }

  static net::UdpSocket socket() {
    auto s = net::UdpSocket::bind(net::AddrPort(kLoopback, 0));
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
  // One call; the number of runs filled.
  size_t receiveOnce() {
    auto n = receive(bufs, sizes, segments, eps);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  std::shared_ptr<muxBind> bind = newMuxBind(0, nullptr);
  net::UdpSocket server = socket(), peer = socket();
  wg::RunReceiveFunc receive;
  net::AddrPort self;
  std::vector<Bytes> storage = std::vector<Bytes>(kSlots, Bytes(wg::kRunBytes));
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(kSlots), segments = std::vector<size_t>(kSlots);
  std::vector<wg::EndpointPtr> eps = std::vector<wg::EndpointPtr>(kSlots);
};

TEST_F(MuxBindRuns, APeersRunAndANodesDeliveriesArriveAsOneRunEach) {
  std::vector<Bytes> direct, deliveries;
  for (uint8_t i = 0; i < 20; ++i) {
    direct.emplace_back(1200, i);
    direct.back()[0] = 4;
    Bytes payload(1200, uint8_t(100 + i));
    payload[0] = 4;
    deliveries.emplace_back(proto::kDeliveryHeaderSize + payload.size());
    (void)proto::BuildDelivery(7, payload, deliveries.back());
  }
  ASSERT_TRUE(peer.sendBatch(std::vector<std::span<const uint8_t>>(direct.begin(), direct.end()), self));
  ASSERT_TRUE(
      server.sendBatch(std::vector<std::span<const uint8_t>>(deliveries.begin(), deliveries.end()), self));

  struct Want {
    std::string from;
    uint8_t firstFill;
  } want[] = {{net::AddrPort(kLoopback, peer.localPort()).toString(), 0}, {"relay:7", 100}};
  size_t run = 0;
  while (run < 2) {
    const size_t n = receiveOnce();
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i, ++run) {
      ASSERT_LT(run, 2u);
      SCOPED_TRACE(want[run].from);
      EXPECT_EQ(eps[i]->DstToString(), want[run].from);
      ASSERT_EQ(sizes[i], 20u * 1200);
      EXPECT_EQ(segments[i], 1200u);
      for (size_t d = 0; d < 20; ++d) {
        EXPECT_EQ(storage[i][d * 1200], 4) << d;
        EXPECT_EQ(storage[i][d * 1200 + 1], uint8_t(want[run].firstFill + d)) << d;
        EXPECT_EQ(storage[i][d * 1200 + 1199], uint8_t(want[run].firstFill + d)) << d;
      }
    }
  }
}

TEST_F(MuxBindRuns, ReceivingAndRelayingAllocateNothingPerDatagram) {
  // Deliveries of two nodes in turn: every run is cut into pieces, most of which wait for a
  // later call in the receiver's own memory.
  std::vector<Bytes> direct(40, Bytes(1400, 4)), deliveries;
  for (uint32_t i = 0; i < 40; ++i) {
    deliveries.emplace_back(proto::kDeliveryHeaderSize + 1400, 4);
    (void)proto::BuildDelivery(5 + i % 2, Bytes(1400, 4), deliveries.back());
  }
  const std::vector<std::span<const uint8_t>> directViews(direct.begin(), direct.end());
  const std::vector<std::span<const uint8_t>> deliveryViews(deliveries.begin(), deliveries.end());
  // Relayed sends to the server, drained by it.
  const relayEP relay(9);
  std::vector<Bytes> drained(64, Bytes(2048));
  std::vector<std::span<uint8_t>> drainBufs(drained.begin(), drained.end());
  std::vector<size_t> drainSizes(64);
  std::vector<net::AddrPort> drainFrom(64);
  auto round = [&] {
    if (!peer.sendBatch(directViews, self) || !server.sendBatch(deliveryViews, self)) return false;
    if (!bind->Send(directViews, relay)) return false;
    for (size_t got = 0; got < directViews.size();) {
      auto n = server.receiveBatch(drainBufs, drainSizes, drainFrom);
      if (!n) return false;
      got += *n;
    }
    for (size_t got = 0; got < 80;) {
      const size_t n = receiveOnce();
      if (n == 0) return false;
      for (size_t i = 0; i < n; ++i) got += segments[i] ? (sizes[i] + segments[i] - 1) / segments[i] : 1;
    }
    return true;
  };
  ASSERT_TRUE(round());
  const uint64_t before = allocations();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(round());
  EXPECT_EQ(allocations() - before, 0u) << "for 8000 datagrams received and 4000 relayed";
}

}  // namespace
}  // namespace kavo::client
