// The broadcast settings the engine gives its device: the network's last address and the limited
// broadcast, sent to every online peer, following the map as it changes.

#include "client/broadcast.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "client/testing/engine_rig.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::vector<std::string> texts(const wg::BroadcastSettings& s) {
  std::vector<std::string> out;
  for (const auto& d : s.destinations) out.push_back(net::Addr::v4(d).toString());
  return out;
}

std::vector<std::string> hexes(const wg::BroadcastSettings& s) {
  std::vector<std::string> out;
  for (const auto& k : s.recipients) out.push_back(hexEncode(k));
  return out;
}

TEST(BroadcastSettings, DestinationsFollowThePrefix) {
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"10.77.0.0/16", {"10.77.255.255", "255.255.255.255"}},
      {"10.77.0.5/16", {"10.77.255.255", "255.255.255.255"}},  // host bits as the map gives them
      {"100.64.12.0/22", {"100.64.15.255", "255.255.255.255"}},
      {"192.168.7.0/30", {"192.168.7.3", "255.255.255.255"}},
      {"192.168.7.0/31", {"255.255.255.255"}},  // no broadcast address in a /31 or a /32
      {"192.168.7.1/32", {"255.255.255.255"}},
      {"0.0.0.0/0", {"255.255.255.255"}},  // once
      {"fd00::/64", {"255.255.255.255"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(broadcastSettings(*net::Prefix::parse(c.prefix), {})), c.want) << c.prefix;
  EXPECT_EQ(texts(broadcastSettings(net::Prefix(), {})), std::vector<std::string>{"255.255.255.255"});
}

TEST(BroadcastSettings, RecipientsAreTheOnlinePeers) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::map<uint32_t, peerState> peers;
  peers[2].hexKey = a;
  peers[2].info.Online = true;
  peers[3].hexKey = b;  // offline
  peers[4].hexKey = c;
  peers[4].info.Online = true;
  peers[5].hexKey = "no es hex";
  peers[5].info.Online = true;
  EXPECT_EQ(hexes(broadcastSettings(*net::Prefix::parse("10.77.0.0/16"), peers)),
            (std::vector<std::string>{a, c}));
}

// The engine gives its device the settings of each map it applies: a peer that comes online
// starts receiving the broadcasts, one that goes offline stops.
TEST(EngineBroadcast, FollowsTheMapsOnlinePeers) {
  testing::JoinedNode node;
  ASSERT_TRUE(node.coord.ok());
  auto m = node.coord.netMap();
  proto::Peer on, off;
  on.ID = 2, on.PubKey = testing::randomKey(), on.IP = "10.77.0.2", on.Online = true;
  off.ID = 3, off.PubKey = testing::randomKey(), off.IP = "10.77.0.3", off.Online = false;
  m.Peers = {on, off};
  node.coord.setNetMap(m);
  ASSERT_TRUE(node.make());
  node.connectOk();
  auto dev = node.rig.device(0);
  ASSERT_TRUE(dev);
  auto settings = dev->broadcast();
  ASSERT_TRUE(settings);
  EXPECT_EQ(texts(*settings), (std::vector<std::string>{"10.77.255.255", "255.255.255.255"}));
  EXPECT_EQ(hexes(*settings), std::vector<std::string>{*b64ToHex(on.PubKey)});

  m.Peers[0].Online = false;
  m.Peers[1].Online = true;
  node.coord.setNetMap(m);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.clock.step(1s));
  ASSERT_TRUE(eventually(
      [&] { return hexes(*dev->broadcast()) == std::vector<std::string>{*b64ToHex(off.PubKey)}; }));
}

}  // namespace
}  // namespace kavo::client
