// Two devices talking over the in-process channel network: handshakes, data, sessions, timers and
// the checks on what arrives.

#include <gtest/gtest.h>

#include <thread>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ipv4Packet;
using testing::NodePair;
using Verdict = testing::ChannelNetwork::Verdict;

TEST(Device, HandshakeThenDataBothWays) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 1200, 2));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 0, 3));
  EXPECT_EQ(n.watch.count(kTypeInitiation), 1);
  EXPECT_EQ(n.watch.count(kTypeResponse), 1);
  EXPECT_NE(n.a.value("last_handshake_time_sec"), "0");
  EXPECT_NE(n.b.value("last_handshake_time_sec"), "0");
  EXPECT_NE(n.a.value("tx_bytes"), "0");
  EXPECT_NE(n.b.value("rx_bytes"), "0");
}

}  // namespace
}  // namespace kavo::wg
