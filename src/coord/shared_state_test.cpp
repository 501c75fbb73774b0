// Servers that share one PostgreSQL database serve the same networks: what changes through one is
// in the maps of the other within a second.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "coord/testing/coord_fixture.h"
#include "coord/testing/pg_server.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWithin = 1000ms;

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::chrono::seconds expireAfter = {}) {
    if (!PgServer::binDir())
      GTEST_SKIP() << "PostgreSQL no está instalado (no hay /usr/lib/postgresql/*/bin/initdb): "
                      "scripts/bootstrap lo instala";
    auto pg = PgServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto uri = (*pg)->createDatabase();
    ASSERT_TRUE(uri) << uri.error().message();
    for (auto& s : servers) {
      CoordOptions o{.httpAddr = "127.0.0.1:0", .udpAddr = "127.0.0.1:0", .statePath = *uri};
      o.bcryptCost = 4;
      o.expireAfter = expireAfter;
      o.clock = &clock;
      auto started = CoordServer::Start(o);
      ASSERT_TRUE(started) << started.error().message();
      s = std::move(*started);
    }
  }

  proto::JoinResponse join(int server, const std::string& network, bool create, const std::string& name) {
    proto::JoinRequest req{network, "contraseña", create, randomPubKey(), name, "linux"};
    auto a = httpCall(servers[server]->httpPort(), "POST", "/api/join", json::encode(req));
    EXPECT_EQ(a.status, 200) << a.body;
    auto r = json::decode<proto::JoinResponse>(a.body);
    return r ? *r : proto::JoinResponse{};
  }

  // The map that `token` gets from `server`, when it is answered.
  std::optional<proto::NetMap> netmap(int server, const std::string& token) {
    auto a = httpCall(servers[server]->httpPort(), "GET", "/api/netmap", "", token);
    if (a.status != 200) return std::nullopt;
    auto m = json::decode<proto::NetMap>(a.body);
    return m ? std::optional(*m) : std::nullopt;
  }

  // Waits until `seen` holds, and says how long that took; fails past kWithin.
  void within(const char* what, const std::function<bool()>& seen) {
    const auto start = Clock::now();
    ASSERT_TRUE(kavo::testing::eventually(seen, 5s)) << what << ": never seen";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took, kWithin) << what;
    std::printf("%s: %lld ms\n", what, static_cast<long long>(took.count()));
  }

  kavo::testing::FakeClock clock;
  std::unique_ptr<CoordServer> servers[2];
};

TEST_F(SharedStateTest, AChangeThroughOneServerIsInTheOthersMapsWithinASecond) {
  auto a = join(0, "Casa", true, "alfa");
  within("a network and its first member, on the other server",
         [&] { return netmap(1, a.Token).has_value(); });

  auto b = join(1, "casa", false, "beta");
  EXPECT_NE(b.NodeID, a.NodeID);
  EXPECT_NE(b.IP, a.IP);
  within("a member that entered through the other server", [&] {
    auto m = netmap(0, a.Token);
    return m && m->Peers.size() == 1 && m->Peers[0].ID == b.NodeID && m->Peers[0].Name == "beta";
  });

  ASSERT_EQ(httpCall(servers[1]->httpPort(), "POST", "/api/endpoints",
                     R"({"local_endpoints":["192.168.1.20:41641"]})", b.Token)
                .status,
            200);
  within("endpoints reported to the other server", [&] {
    auto m = netmap(0, a.Token);
    return m && m->Peers.size() == 1 &&
           m->Peers[0].LocalEPs == std::vector<std::string>{"192.168.1.20:41641"};
  });

  // A join again through the first server: the token that the second knew stops working there.
  proto::JoinRequest again{"Casa", "contraseña", false, "", "beta-2", "linux"};
  auto bMap = netmap(0, b.Token);
  ASSERT_TRUE(bMap);
  again.PubKey = bMap->Self.PubKey;
  auto renewed = servers[0]->registry().join(again, *net::Addr::parse("127.0.0.1"), b.Token);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->NodeID, b.NodeID);
  within("a new token, and the old one refused",
         [&] { return netmap(1, renewed->Token).has_value() && !netmap(1, b.Token).has_value(); });

  ASSERT_EQ(httpCall(servers[1]->httpPort(), "POST", "/api/leave", "{}", renewed->Token).status, 200);
  within("a leave through the other server", [&] {
    auto m = netmap(0, a.Token);
    return m && m->Peers.empty() && !netmap(0, renewed->Token).has_value();
  });
}

// Joins through both servers at once plan ids and addresses that the other may be taking at the
// same moment: the database makes them take turns and moves a join to a free id and address, so
// every join is answered, holds on both servers, and no two members share an id or an address.
TEST_F(SharedStateTest, JoinsThroughBothServersAtOnceNeverShareAnIdOrAnAddress) {
  auto first = join(0, "Casa", true, "primero");
  within("the network, on the other server", [&] { return netmap(1, first.Token).has_value(); });

  constexpr int kPerThread = 15;
  std::vector<proto::JoinResponse> answered[4];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          proto::JoinRequest req{"Casa", "contraseña", false, randomPubKey(), fmt::format("n{}-{}", t, i),
                                 "linux"};
          auto a = httpCall(servers[t % 2]->httpPort(), "POST", "/api/join", json::encode(req));
          EXPECT_EQ(a.status, 200) << a.body;
          if (auto r = json::decode<proto::JoinResponse>(a.body)) answered[t].push_back(*r);
        }
      });
  }
  std::set<uint32_t> ids{first.NodeID};
  std::set<std::string> ips{first.IP};
  size_t count = 1;
  for (const auto& list : answered) {
    count += list.size();
    for (const auto& j : list) {
      ids.insert(j.NodeID);
      ips.insert(j.IP);
    }
  }
  EXPECT_EQ(count, size_t(4 * kPerThread + 1));
  EXPECT_EQ(ids.size(), count);
  EXPECT_EQ(ips.size(), count);
  within("every member in both servers' maps", [&] {
    for (int s = 0; s < 2; ++s) {
      auto m = netmap(s, first.Token);
      if (!m || m->Peers.size() + 1 != count) return false;
    }
    return true;
  });
  for (const auto& list : answered)
    for (const auto& j : list)
      for (int s = 0; s < 2; ++s) EXPECT_TRUE(netmap(s, j.Token)) << j.NodeID << " on server " << s;
}

// A node registers at one server only; the other, which never sees it, must not judge it unseen.
TEST_F(SharedStateTest, ANodeSeenAtOneServerIsNotExpiredByTheOther) {
  for (auto& s : servers) s.reset();
  start(1h);
  auto busy = join(0, "Casa", true, "ocupado");
  auto quiet = join(0, "Casa", false, "callado");
  within("both members, on the other server", [&] { return netmap(1, quiet.Token).has_value(); });
  clock.advance(50min);
  UdpNode udp;
  udp.send(proto::BuildRegistration(tokenBytes(busy.Token)),
           {net::Addr::v4(127, 0, 0, 1), servers[0]->udpPort()});
  ASSERT_TRUE(udp.receive());
  ASSERT_TRUE(servers[0]->registry().sweep());  // writes the registration
  clock.advance(10min);
  ASSERT_TRUE(servers[1]->registry().sweep());
  EXPECT_TRUE(netmap(1, busy.Token)) << "seen ten minutes ago at the other server";
  EXPECT_FALSE(netmap(1, quiet.Token)) << "joined an hour ago, never seen";
  within("the expiry, at the first server", [&] { return !netmap(0, quiet.Token).has_value(); });
  EXPECT_TRUE(netmap(0, busy.Token));
}

}  // namespace
}  // namespace kavo::coord::testing
