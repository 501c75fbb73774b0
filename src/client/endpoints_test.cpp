#include "client/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"

namespace kavo::client {
namespace {

using testing::FakeCoord;
using T = engineTesting;

net::Interface iface(std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  net::Interface i;
  i.name = "eth0";
  i.up = up;
  i.loopback = loopback;
  for (const auto& a : addrs) i.addrs.push_back(*net::Prefix::parse(a));
  return i;
}

TEST(LocalEndpoints, KeepsUsableIPv4AddressesInTextOrder) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("10.0.0.{}/24", i));
  struct Case {
    const char* name;
    std::vector<net::Interface> ifaces;
    std::vector<std::string> want;
  } cases[] = {
      {"Ethernet beside the virtual interface",
       {iface({"192.168.1.20/24"}), iface({"10.77.0.5/16"})},
       {"192.168.1.20:41641"}},
      {"text order",
       {iface({"192.168.1.20/24"}), iface({"10.0.0.9/8"})},
       {"10.0.0.9:41641", "192.168.1.20:41641"}},
      {"only the first 8 in text order (':' sorts after the digits)",
       {iface(twelve)},
       {"10.0.0.10:41641", "10.0.0.11:41641", "10.0.0.12:41641", "10.0.0.1:41641", "10.0.0.2:41641",
        "10.0.0.3:41641", "10.0.0.4:41641", "10.0.0.5:41641"}},
      {"the virtual range whatever the map's prefix",
       {iface({"10.77.3.4/24", "10.78.0.1/16"})},
       {"10.78.0.1:41641"}},
      {"down, loopback, IPv6 and link-local never",
       {iface({"192.168.9.9/24"}, false), iface({"127.0.0.1/8", "192.168.8.8/24"}, true, true),
        iface({"fd00::5/64", "fe80::1/64", "169.254.10.1/16", "172.16.0.4/12"})},
       {"172.16.0.4:41641"}},
      {"an IPv4-mapped address counts as IPv4", {iface({"::ffff:192.168.5.5/120"})}, {"192.168.5.5:41641"}},
      {"the same address twice",
       {iface({"192.168.1.20/24"}), iface({"192.168.1.20/24"})},
       {"192.168.1.20:41641", "192.168.1.20:41641"}},
      {"no interfaces", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(localEndpoints(c.ifaces, 41641), c.want) << c.name;
}

// A connected engine whose server is a stand-in on loopback and whose interfaces are the test's.
// The main loop reports the endpoints after each map poll, every 3 s.
class ReportEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.coord.ok());
    EngineOptions options;
    options.interfaces = [this]() -> Result<std::vector<net::Interface>> {
      std::lock_guard lock(mu);
      return ifaces;
    };
    ASSERT_TRUE(node.make(std::move(options)));
    connect();
  }

  // Connects, and learns the transport's port from the first registration.
  void connect() {
    node.connectOk();
    ASSERT_TRUE(node.clock.step(std::chrono::seconds(1)));
    net::AddrPort from;
    ASSERT_GT(node.registrations(&from), 0);
    port = from.port();
    sinceConnect = 1;
  }
  void setInterfaces(std::vector<net::Interface> list) {
    std::lock_guard lock(mu);
    ifaces = std::move(list);
  }
  // Lets the time run to the next map poll and its report.
  void report() {
    do {
      ASSERT_TRUE(node.clock.step(std::chrono::seconds(1)));
    } while (++sinceConnect % 3 != 0);
  }
  int posts() { return node.coord.count("/api/endpoints"); }
  // The list of the latest report.
  std::vector<std::string> lastList() {
    auto all = node.coord.requests();
    auto last =
        std::find_if(all.rbegin(), all.rend(), [](const auto& r) { return r.path == "/api/endpoints"; });
    proto::EndpointsRequest body;
    EXPECT_TRUE(last != all.rend() && json::decodeInto(last->body, body));
    return body.LocalEndpoints;
  }
  std::string at(const char* addr) { return fmt::format("{}:{}", addr, port); }

  testing::JoinedNode node;
  uint16_t port = 0;  // the transport's
  int sinceConnect = 0;
  std::mutex mu;  // guards ifaces
  std::vector<net::Interface> ifaces;
};

TEST_F(ReportEndpointsTest, SendsTheListOnlyWhenItChanges) {
  report();  // an empty list is not worth a request
  EXPECT_EQ(posts(), 0);

  setInterfaces({iface({"192.168.1.20/24"})});
  report();
  ASSERT_EQ(posts(), 1);
  auto req = node.coord.requests().back();  // the map poll comes first
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/endpoints");
  EXPECT_EQ(req.authorization, "Bearer " + node.cfg.Token);
  EXPECT_EQ(lastList(), std::vector<std::string>{at("192.168.1.20")});

  report();
  EXPECT_EQ(posts(), 1);

  // A new connection (on a port of its own) reports again, with its own port.
  node.e().Close();
  connect();
  report();
  report();
  ASSERT_EQ(posts(), 2);
  EXPECT_EQ(lastList(), std::vector<std::string>{at("192.168.1.20")});
}

TEST_F(ReportEndpointsTest, AFailedReportIsRepeatedUntilAccepted) {
  setInterfaces({iface({"192.168.1.20/24", "10.0.0.9/8"})});
  node.coord.setAnswer("/api/endpoints", FakeCoord::Answer{500, R"({"error":"fallo"})"});
  report();
  report();
  EXPECT_EQ(posts(), 2);
  node.coord.setAnswer("/api/endpoints", std::nullopt);
  report();
  EXPECT_EQ(lastList(), (std::vector<std::string>{at("10.0.0.9"), at("192.168.1.20")}));
  report();
  EXPECT_EQ(posts(), 3) << "the accepted list is not sent again";
}

// A report whose connection is gone by the time it runs (a map poll that ended after a disconnect)
// sends nothing.
TEST(ReportEndpoints, NothingWithoutATransport) {
  FakeCoord coord;
  ASSERT_TRUE(coord.ok());
  testing::EngineRig rig;
  const Config cfg = testing::EngineRig::joinedConfig(coord);
  rig.writeConfig(cfg);
  EngineOptions options;
  options.interfaces = []() -> Result<std::vector<net::Interface>> {
    return std::vector<net::Interface>{iface({"192.168.1.20/24"})};
  };
  ASSERT_TRUE(rig.make(std::move(options)));
  T::reportEndpoints(rig.engine(), cfg.Token);
  EXPECT_EQ(coord.count("/api/endpoints"), 0);
}

}  // namespace
}  // namespace kavo::client
