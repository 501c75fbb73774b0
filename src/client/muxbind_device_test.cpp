// Two WireGuard devices over the multiplexed transport, first through a relay that plays the
// coordination server's part, then on a direct path.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "client/config.h"
#include "client/muxbind.h"
#include "client/shared_bind.h"
#include "net/udp.h"
#include "proto/control.h"
#include "wg/device.h"
#include "wg/testing/channel_tun.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

const net::Addr kLoopback = net::Addr::v4(127, 0, 0, 1);

// A minimal IPv4 packet from `src` to `dst` whose payload bytes all hold `tag`.
Bytes ipv4Packet(const net::Addr& src, const net::Addr& dst, uint8_t tag) {
  Bytes p(20 + 100, tag);
  std::fill_n(p.begin(), 20, 0);
  p[0] = 0x45;
  storeU16(&p[2], uint16_t(p.size()));
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  auto s = src.as4(), d = dst.as4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// A key pair in the forms the device reads.
struct hexKeys {
  std::string privateHex, publicHex;
  hexKeys() {
    auto priv = genKey();
    privateHex = *b64ToHex(*priv);
    publicHex = *b64ToHex(*pubFromPriv(*priv));
  }
};

// Passes forward messages on as deliveries, like the server: the destination is looked up by
// node id, the source named by the address the message came from.
class testRelay {
 public:
  testRelay() : sock_(*net::UdpSocket::bind(net::AddrPort(kLoopback, 0))) {
    (void)sock_.setBufferSizes(4 << 20, 4 << 20);
    thread_ = std::jthread([this] { run(); });
  }
  ~testRelay() { (void)sock_.close(); }

  net::AddrPort addr() const { return net::AddrPort(kLoopback, sock_.localPort()); }
  void add(uint32_t id, const net::AddrPort& at) {
    std::lock_guard lock(mu_);
    nodes_[id] = at;
  }
  int relayed() const { return relayed_; }
  void resetCount() { relayed_ = 0; }

 private:
  // Forward messages are read in batches and passed on in the order they came; consecutive
  // deliveries to one node leave together, so that equal-sized ones arrive as one coalesced run
  // where the receiver's kernel coalesces.
  void run() {
    constexpr size_t kBatch = 64;
    std::vector<Bytes> in(kBatch, Bytes(65535)), out(kBatch, Bytes(65535));
    std::vector<std::span<uint8_t>> bufs(in.begin(), in.end());
    std::vector<size_t> sizes(kBatch);
    std::vector<net::AddrPort> from(kBatch);
    for (;;) {
      auto got = sock_.receiveBatch(bufs, sizes, from);
      if (!got) return;
      std::vector<std::span<const uint8_t>> run;
      net::AddrPort runTo;
      auto flush = [&] {
        if (!run.empty()) (void)sock_.sendBatch(run, runTo);
        run.clear();
      };
      for (size_t i = 0; i < *got; ++i) {
        auto fwd = proto::ParseForward(ByteView(in[i]).first(sizes[i]));
        if (!fwd) continue;
        std::optional<net::AddrPort> to;
        uint32_t src = 0;
        {
          std::lock_guard lock(mu_);
          for (const auto& [id, at] : nodes_) {
            if (at == from[i]) src = id;
            if (id == fwd->dst) to = at;
          }
        }
        if (!to) continue;
        if (*to != runTo) flush();
        runTo = *to;
        run.push_back(*proto::BuildDelivery(src, fwd->payload, out[i]));
        ++relayed_;
      }
      flush();
    }
  }

  net::UdpSocket sock_;
  std::mutex mu_;  // guards nodes_
  std::map<uint32_t, net::AddrPort> nodes_;
  std::atomic<int> relayed_{0};
  std::jthread thread_;
};

struct relayedNode {
  relayedNode(uint32_t id, const char* tunnelIP, const net::AddrPort& relay)
      : id(id), tunnelIP(*net::Addr::parse(tunnelIP)) {
    bind = newMuxBind(0, nullptr);
    bind->setServer(relay, NodeToken{uint8_t(id)});
    device = std::make_unique<wg::Device>(std::make_unique<wg::testing::ChannelTun>(tun),
                                          std::make_unique<sharedBind>(bind),
                                          log::Logger("wg: ", log::Level::error));
    EXPECT_TRUE(device->IpcSet(fmt::format("private_key={}\nlisten_port=0\n", keys.privateHex)));
    EXPECT_TRUE(device->Up());
  }

  net::AddrPort addr() { return net::AddrPort(kLoopback, bind->localPort()); }
  void setPeer(const relayedNode& peer, const std::string& endpoint) {
    auto r = device->IpcSet(fmt::format("public_key={}\nendpoint={}\nallowed_ip={}/32\n", peer.keys.publicHex,
                                        endpoint, peer.tunnelIP));
    ASSERT_TRUE(r) << r.error().message();
  }

  const uint32_t id;
  const net::Addr tunnelIP;
  hexKeys keys;
  std::shared_ptr<wg::testing::TunChannel> tun = std::make_shared<wg::testing::TunChannel>();
  std::shared_ptr<muxBind> bind;
  std::unique_ptr<wg::Device> device;
};

bool passes(relayedNode& from, relayedNode& to, uint8_t tag) {
  Bytes packet = ipv4Packet(from.tunnelIP, to.tunnelIP, tag);
  if (!from.tun->inject(packet)) return false;
  auto got = to.tun->take(5s);
  return got && *got == packet;
}

TEST(MuxBindDevice, CarriesTrafficThroughTheRelayThenDirectly) {
  testRelay relay;
  relayedNode a(1, "10.77.0.1", relay.addr()), b(2, "10.77.0.2", relay.addr());
  relay.add(1, a.addr());
  relay.add(2, b.addr());
  a.setPeer(b, "relay:2");
  b.setPeer(a, "relay:1");

  ASSERT_TRUE(passes(a, b, 1));
  ASSERT_TRUE(passes(b, a, 2));
  EXPECT_GE(relay.relayed(), 4);  // handshake both ways and one packet each way

  a.setPeer(b, b.addr().toString());
  b.setPeer(a, a.addr().toString());
  relay.resetCount();
  ASSERT_TRUE(passes(a, b, 3));
  ASSERT_TRUE(passes(b, a, 4));
  EXPECT_EQ(relay.relayed(), 0);

  // Closing must end the device's receive threads, including the one waiting on the tunnel.
  for (relayedNode* n : {&a, &b}) {
    auto closed = std::async(std::launch::async, [n] { return n->device->Close(); });
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
  }
}

// Bursts of equal-sized packets travel as runs (segmented sends, coalesced reads) through the relay
// and directly: each packet must reach the other device whole and in order.
TEST(MuxBindDevice, BurstsKeepTheirOrderThroughTheRelayAndDirectly) {
  testRelay relay;
  relayedNode a(1, "10.77.0.1", relay.addr()), b(2, "10.77.0.2", relay.addr());
  relay.add(1, a.addr());
  relay.add(2, b.addr());
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "relay");
    a.setPeer(b, direct ? b.addr().toString() : "relay:2");
    b.setPeer(a, direct ? a.addr().toString() : "relay:1");
    ASSERT_TRUE(passes(a, b, 0xFF));  // a handshake first, so that the burst goes out as it is read

    constexpr int kBurst = 200;
    std::vector<Bytes> sent;
    for (int i = 0; i < kBurst; ++i) {
      sent.push_back(ipv4Packet(a.tunnelIP, b.tunnelIP, uint8_t(i)));
      ASSERT_TRUE(a.tun->inject(sent.back()));
    }
    for (int i = 0; i < kBurst; ++i) {
      auto got = b.tun->take(5s);
      ASSERT_TRUE(got) << "packet " << i << " of " << kBurst;
      ASSERT_EQ(*got, sent[i]) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace kavo::client
