// Broadcast replication: which destinations are sent to every recipient, what the receivers take,
// and the budget that bounds it.

#include "wg/broadcast.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "wg/device.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;
using testing::ipv4Packet;
using testing::TestNode;

IPv4 v4(const char* text) {
  return net::Addr::parse(text)->as4();
}

// Three nodes on 192.168.4.0/24: A sends, B and C receive. Every node knows the others and takes
// the network's last address and the limited broadcast as broadcast; A's recipients are B and C.
class ThreeNodes {
 public:
  ThreeNodes() : network(testing::ChannelNetwork::create()) {
    const DeviceOptions options{.clock = &clock};
    nodes.push_back(testing::makeNode(network, "10.0.0.1", 51820, "192.168.4.1", options));
    nodes.push_back(testing::makeNode(network, "10.0.0.2", 51820, "192.168.4.2", options));
    nodes.push_back(testing::makeNode(network, "10.0.0.3", 51820, "192.168.4.3", options));
    for (auto& self : nodes) {
      std::string config;
      BroadcastSettings settings{{v4("192.168.4.255"), v4("255.255.255.255")}, {}};
      for (auto& other : nodes) {
        if (&other == &self) continue;
        config += testing::peerConfig(other);
        settings.recipients.push_back(other.keys.publicKey);
      }
      if (auto r = self.device->IpcSet(config); !r) throw std::runtime_error(r.error().message());
      self.device->SetBroadcast(std::move(settings));
      if (auto r = self.device->Up(); !r) throw std::runtime_error(r.error().message());
    }
  }
  ~ThreeNodes() {
    for (auto& n : nodes) (void)n.device->Close();
  }

  // The next packet `n` writes to its adapter, or none within the wait.
  static std::optional<Bytes> next(TestNode& n, std::chrono::milliseconds wait = 5s) {
    return n.tun->take(wait);
  }

  kavo::testing::FakeClock clock;
  std::shared_ptr<testing::ChannelNetwork> network;
  std::vector<TestNode> nodes;  // A, B, C
};

TEST(Broadcast, ReplicatesExactlyTheBroadcastDestinations) {
  struct Case {
    const char* name;
    const char* destination;
    bool toB, toC;
  } cases[] = {
      {"the network's last address", "192.168.4.255", true, true},
      {"the limited broadcast", "255.255.255.255", true, true},
      {"a peer's address", "192.168.4.2", true, false},
      {"multicast", "224.0.0.251", false, false},
      {"another prefix's last address", "192.168.5.255", false, false},
  };
  ThreeNodes t;
  TestNode &a = t.nodes[0], &b = t.nodes[1], &c = t.nodes[2];
  uint32_t tag = 100;
  uint64_t broadcasts = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Bytes packet = ipv4Packet(a.tunnelIP, cs.destination, 200, ++tag);
    ASSERT_TRUE(a.tun->inject(packet));
    // A unicast packet behind it to each receiver: what arrives before it is what was replicated,
    // since one peer's packets arrive in order.
    const uint32_t marker = ++tag;
    ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 20, marker)));
    ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, c.tunnelIP, 20, marker)));
    for (auto [node, want] : {std::pair{&b, cs.toB}, std::pair{&c, cs.toC}}) {
      auto got = ThreeNodes::next(*node);
      ASSERT_TRUE(got);
      if (want) {
        EXPECT_EQ(*got, packet) << "delivered unchanged to " << node->tunnelIP;
        got = ThreeNodes::next(*node);
        ASSERT_TRUE(got);
      }
      EXPECT_EQ(testing::packetTag(*got), marker) << node->tunnelIP;
    }
    if (cs.toB && cs.toC) ++broadcasts;
  }
  EXPECT_EQ(a.device->Broadcasts().sent, broadcasts);
  EXPECT_EQ(a.device->Broadcasts().dropped, 0u);
  EXPECT_EQ(b.device->Broadcasts().received, broadcasts);
  EXPECT_EQ(c.device->Broadcasts().received, broadcasts);
  // Received, not sent on again: B and C wrote nothing more, and A got nothing back.
  EXPECT_EQ(b.device->Broadcasts().sent, 0u);
  EXPECT_FALSE(ThreeNodes::next(a, 100ms));
}

TEST(Broadcast, GoesOnlyToTheRecipientsAndFollowsNewSettings) {
  ThreeNodes t;
  TestNode &a = t.nodes[0], &b = t.nodes[1], &c = t.nodes[2];
  // C is offline in the map: only B remains a recipient.
  a.device->SetBroadcast({{v4("192.168.4.255")}, {b.keys.publicKey}});
  const Bytes packet = ipv4Packet(a.tunnelIP, "192.168.4.255", 50, 1);
  ASSERT_TRUE(a.tun->inject(packet));
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, c.tunnelIP, 20, 2)));
  EXPECT_EQ(ThreeNodes::next(b), packet);
  EXPECT_EQ(testing::packetTag(*ThreeNodes::next(c)), 2u);
  // No longer a broadcast destination: routed like any address, to nobody.
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, "255.255.255.255", 50, 3)));
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 20, 4)));
  EXPECT_EQ(testing::packetTag(*ThreeNodes::next(b)), 4u);
  // With no settings at all, nothing is replicated.
  a.device->SetBroadcast({});
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, "192.168.4.255", 50, 5)));
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 20, 6)));
  EXPECT_EQ(testing::packetTag(*ThreeNodes::next(b)), 6u);
  EXPECT_EQ(a.device->Broadcasts().sent, 1u);
}

TEST(Broadcast, TheBudgetDropsAndCountsWhatGoesBeyondASecondsWorth) {
  ThreeNodes t;
  TestNode &a = t.nodes[0], &b = t.nodes[1];
  a.device->SetBroadcast({{v4("192.168.4.255")}, {b.keys.publicKey}});
  // A session first: what waits for a handshake is bounded by other limits than the budget's.
  ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 20, 9999)));
  ASSERT_TRUE(ThreeNodes::next(b));
  // The clock stands still: one second's worth passes, the rest is dropped.
  const int kSent = int(BroadcastBudget::kPacketsPerSecond) + 50;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, "192.168.4.255", 20, i)));
  for (int i = 0; i < int(BroadcastBudget::kPacketsPerSecond); ++i) {
    auto got = ThreeNodes::next(b);
    ASSERT_TRUE(got);
    ASSERT_EQ(testing::packetTag(*got), uint32_t(i));
  }
  EXPECT_TRUE(testing::eventually([&] { return a.device->Broadcasts().dropped == 50; }));
  EXPECT_EQ(a.device->Broadcasts().sent, uint64_t(BroadcastBudget::kPacketsPerSecond));
  // Half a second later there is room for half a second's worth.
  t.clock.advance(500ms);
  for (int i = 0; i < kSent; ++i)
    ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, "192.168.4.255", 20, 1000 + i)));
  EXPECT_TRUE(testing::eventually([&] { return a.device->Broadcasts().dropped == 50 + kSent - 100; }));
  EXPECT_EQ(a.device->Broadcasts().sent, uint64_t(BroadcastBudget::kPacketsPerSecond) + 100);
}

TEST(BroadcastBudget, BoundsPacketsAndBytesPerSecond) {
  const MonoTime t0 = MonoTime(std::chrono::hours(1));
  struct Step {
    Clock::Duration at;  // since t0
    size_t bytes;
    int times;
    int passed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a second's worth of packets at once, then nothing",
       {{0s, 100, 200, 200}, {0s, 100, 1, 0}, {1ms, 100, 1, 0}}},
      {"refills at 200 packets a second", {{0s, 100, 200, 200}, {6ms, 100, 2, 1}, {12ms, 100, 2, 1}}},
      {"never holds more than a second's worth", {{0s, 100, 200, 200}, {10s, 100, 250, 200}}},
      {"256 KB a second at most", {{0s, 64 * 1024, 5, 4}, {250ms, 64 * 1024, 2, 1}}},
      {"a packet larger than what is left waits for the bytes",
       {{0s, 200 * 1024, 2, 1}, {600ms, 200 * 1024, 1, 1}}},
      {"a clock that goes back refills nothing", {{1s, 100, 200, 200}, {0s, 100, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastBudget budget;
    for (const auto& s : c.steps) {
      int passed = 0;
      for (int i = 0; i < s.times; ++i) passed += budget.take(t0 + s.at, s.bytes);
      EXPECT_EQ(passed, s.passed) << "at " << std::chrono::duration<double>(s.at).count() << " s";
    }
  }
}

}  // namespace
}  // namespace kavo::wg
