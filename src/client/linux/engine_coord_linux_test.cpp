// Two engines on channel TUN devices against the reference coordination server on loopback: the
// whole road of a packet through the relay, the status of both ends, leaving, a server restart
// that moves a node to a new address, a revoked membership and an unreachable server.

#include <gtest/gtest.h>

#include "client/testing/engine_rig.h"
#include "coord/coord_server.h"
#include "coord/state_db.h"
#include "wg/testing/device_harness.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::eventually;

std::string coordUrl(const coord::CoordServer& s) {
  return fmt::format("http://127.0.0.1:{}", const_cast<coord::CoordServer&>(s).httpPort());
}

// The reference server with its state in a file, so that it can be restarted on the same ports.
class CoordProcess {
 public:
  explicit CoordProcess(std::string statePath) : statePath_(std::move(statePath)) {}
  Result<void> start(uint16_t httpPort = 0, uint16_t udpPort = 0) {
    coord::CoordOptions o{.httpAddr = fmt::format("127.0.0.1:{}", httpPort),
                          .udpAddr = fmt::format("127.0.0.1:{}", udpPort),
                          .statePath = statePath_};
    o.api.admin = true;
    o.bcryptCost = 4;
    auto s = coord::CoordServer::Start(o);
    if (!s) return s.error();
    server_ = std::move(*s);
    return ok();
  }
  Result<void> restart() {
    const uint16_t http = server_->httpPort(), udp = server_->udpPort();
    server_->Stop();
    server_.reset();
    return start(http, udp);
  }
  coord::CoordServer& server() { return *server_; }
  std::string url() const { return coordUrl(*server_); }
  const std::string& statePath() const { return statePath_; }

 private:
  std::string statePath_;
  std::unique_ptr<coord::CoordServer> server_;
};

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // On loopback each node could reach the other directly; the probes are dropped so that all
    // traffic takes the relay.
    ASSERT_TRUE(a.make({.relayOnly = true}));
    ASSERT_TRUE(b.make({.relayOnly = true}));
    ASSERT_TRUE(coord.start());
  }

  Status status(EngineRig& n) { return n.engine().Status(); }
  std::optional<PeerStatus> peerOf(EngineRig& n, uint32_t id) {
    for (auto& p : status(n).Peers)
      if (p.ID == id) return p;
    return std::nullopt;
  }
  uint32_t id(EngineRig& n) {
    auto saved = n.savedConfig();  // the node id of the membership, as the join saved it
    return saved ? saved->NodeID : 0;
  }
  std::string ip(EngineRig& n) { return status(n).IP; }

  // A packet written into `from`'s TUN device comes out of `to`'s, unchanged.
  void expectDelivered(EngineRig& from, EngineRig& to, uint32_t tag) {
    auto packet = wg::testing::ipv4Packet(ip(from), ip(to), 200, tag);
    auto in = from.tun(from.tunsMade() - 1);
    auto out = to.tun(to.tunsMade() - 1);
    // The first packets also start the WireGuard handshake; send until one comes through.
    std::optional<Bytes> got;
    for (int attempt = 0; attempt < 10 && !got; ++attempt) {
      ASSERT_TRUE(in->inject(packet));
      got = out->take(1s);
    }
    ASSERT_TRUE(got) << "tag " << tag;
    EXPECT_EQ(*got, packet);
    while (out->take(50ms)) {
    }  // extra copies of the retries
  }

  EngineRig a, b;
  CoordProcess coord{a.dir() + "/coord.db"};  // removed with A's state directory
};

TEST_F(TwoNodes, RelayedTrafficStatusLeaveRestartAndRevocation) {
  ASSERT_TRUE(a.engine().Join(coord.url(), "oficina", "secreto", "nodo-a", true));
  ASSERT_TRUE(b.engine().Join(coord.url(), "oficina", "secreto", "nodo-b", false));
  const uint32_t idA = id(a), idB = id(b);

  // Each sees the other online on the relay once the server has heard both registrations.
  ASSERT_TRUE(eventually([&] { return peerOf(a, idB) && peerOf(a, idB)->Online; }, 10s));
  ASSERT_TRUE(eventually([&] { return peerOf(b, idA) && peerOf(b, idA)->Online; }, 10s));

  expectDelivered(a, b, 1);
  expectDelivered(b, a, 2);

  for (EngineRig* n : {&a, &b}) {
    auto st = status(*n);
    EXPECT_EQ(st.State, "conectado");
    EXPECT_EQ(st.Online, 1);
    ASSERT_EQ(st.Peers.size(), 1u);
    EXPECT_EQ(st.Peers[0].Path, "relay");
    EXPECT_GT(st.Peers[0].RxBytes, 0);
    EXPECT_GT(st.Peers[0].TxBytes, 0);
    EXPECT_GT(st.Peers[0].LastHandshake, 0);
  }

  // The server restarts with A at another address: A reconnects once, B follows the move.
  {
    auto db = coord::StateDb::open(coord.statePath());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->exec(fmt::format("UPDATE nodes SET host = 50 WHERE id = {}", idA)));
  }
  ASSERT_TRUE(coord.restart());
  ASSERT_TRUE(eventually([&] { return a.tunsMade() == 2 && testing::connected(a.engine()); }, 10s));
  EXPECT_EQ(ip(a), "10.77.0.50");
  ASSERT_TRUE(eventually(
      [&] { return peerOf(b, idA) && peerOf(b, idA)->IP == "10.77.0.50" && peerOf(b, idA)->Online; }, 15s));
  ASSERT_TRUE(eventually([&] { return peerOf(a, idB) && peerOf(a, idB)->Online; }, 15s));
  expectDelivered(a, b, 3);
  expectDelivered(b, a, 4);
  std::this_thread::sleep_for(3500ms);  // more map polls: no second reconnect
  EXPECT_EQ(a.tunsMade(), 2);
  EXPECT_EQ(b.tunsMade(), 1);

  // B leaves: it drops out of A's map.
  ASSERT_TRUE(b.engine().Leave());
  EXPECT_EQ(status(b).State, "desconectado");
  ASSERT_TRUE(eventually([&] { return status(a).Peers.empty(); }, 10s));

  // The server revokes A's membership: the next poll says so, without disconnecting.
  auto revoke = coord.server().registry().revoke(idA);
  ASSERT_TRUE(revoke) << revoke.error().message();
  ASSERT_TRUE(eventually([&] { return status(a).State == "error"; }, 10s));
  EXPECT_EQ(status(a).Error, kMembershipGone);
  EXPECT_EQ(status(a).Interface, "kavo0");
}

TEST_F(TwoNodes, UnreachableServer) {
  const std::string url = coord.url();
  coord.server().Stop();
  auto r = a.engine().Join(url, "oficina", "secreto", "nodo-a", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("no se puede contactar con el servidor: "))
      << r.error().message();
}

}  // namespace
}  // namespace kavo::client
