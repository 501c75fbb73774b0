// Devices over the plain UDP bind on loopback: one device whose peers are reached over either
// family, and a peer that moves from one family to the other.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wg/testing/device_harness.h"
#include "wg/udp_bind.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ipv4Packet;

struct Node {
  testing::KeyPair keys = testing::newKeyPair();
  std::string tunnelIP;
  std::shared_ptr<testing::TunChannel> tun = std::make_shared<testing::TunChannel>();
  Device device{std::make_unique<testing::ChannelTun>(tun), std::make_unique<UdpBind>(),
                log::Logger("wg: ", log::Level::error)};
  uint16_t port = 0;

  explicit Node(std::string ip) : tunnelIP(std::move(ip)) {
    EXPECT_TRUE(device.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", keys.privateHex())));
    EXPECT_TRUE(device.Up());
    const std::string dump = *device.IpcGet();
    const size_t at = dump.find("listen_port=");
    port = static_cast<uint16_t>(std::stoi(dump.substr(at + 12)));
  }

  // `peer` as a peer of this node, reached at `host` ("127.0.0.1", "[::1]") or not known yet.
  void addPeer(const Node& peer, const std::string& host = "") {
    std::string config =
        fmt::format("public_key={}\nallowed_ip={}/32\n", peer.keys.publicHex(), peer.tunnelIP);
    if (!host.empty()) config += fmt::format("endpoint={}:{}\n", host, peer.port);
    ASSERT_TRUE(device.IpcSet(config));
  }

  // The endpoint of every peer, by public key in hex.
  std::map<std::string, std::string> endpoints() {
    std::map<std::string, std::string> out;
    std::string peer;
    const std::string dump = *device.IpcGet();
    for (size_t start = 0, end; start < dump.size(); start = end + 1) {
      end = dump.find('\n', start);
      std::string_view line(dump.data() + start, end - start);
      if (line.starts_with("public_key=")) peer = line.substr(11);
      if (line.starts_with("endpoint=")) out[peer] = line.substr(9);
    }
    return out;
  }
};

bool carries(Node& from, Node& to, uint32_t tag) {
  Bytes packet = ipv4Packet(from.tunnelIP, to.tunnelIP, 200, tag);
  if (!from.tun->inject(packet)) return false;
  auto got = to.tun->take(5s);
  return got && *got == packet;
}

TEST(UdpBindDevice, PeersOfBothFamiliesAndARoamFromOneToTheOther) {
  Node hub("192.168.9.1"), six("192.168.9.2"), four("192.168.9.3");
  hub.addPeer(six, "[::1]");
  hub.addPeer(four, "127.0.0.1");
  six.addPeer(hub);  // learnt from the handshake
  four.addPeer(hub);
  ASSERT_TRUE(carries(hub, six, 1));
  ASSERT_TRUE(carries(hub, four, 2));
  ASSERT_TRUE(carries(six, hub, 3));
  ASSERT_TRUE(carries(four, hub, 4));
  EXPECT_EQ(six.endpoints()[hub.keys.publicHex()], fmt::format("[::1]:{}", hub.port));
  EXPECT_EQ(four.endpoints()[hub.keys.publicHex()], fmt::format("127.0.0.1:{}", hub.port));

  // The IPv6 peer now speaks over IPv4: the hub follows it there, and answers it there.
  six.addPeer(hub, "127.0.0.1");
  ASSERT_TRUE(carries(six, hub, 5));
  ASSERT_TRUE(eventually(
      [&] { return hub.endpoints()[six.keys.publicHex()] == fmt::format("127.0.0.1:{}", six.port); }));
  ASSERT_TRUE(carries(hub, six, 6));
  EXPECT_EQ(hub.endpoints()[four.keys.publicHex()], fmt::format("127.0.0.1:{}", four.port));
}

}  // namespace
}  // namespace kavo::wg
