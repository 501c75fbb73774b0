#include "client/endpoints.h"

#include <gtest/gtest.h>

#include "client/muxbind.h"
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

// An engine whose server is a stand-in on loopback, whose interfaces are the test's, and whose
// transport is open on a loopback port.
class ReportEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coord.ok());
    cfg = testing::EngineRig::joinedConfig(coord);
    rig.writeConfig(cfg);
    EngineOptions options;
    options.interfaces = [this]() -> Result<std::vector<net::Interface>> {
      std::lock_guard lock(mu);
      return ifaces;
    };
    ASSERT_TRUE(rig.make(std::move(options)));
    e = &rig.engine();
    useNewTransport();
  }
  void TearDown() override {
    std::lock_guard lock(T::mu(*e));
    T::bind(*e).reset();
  }

  // A transport on a port of its own, as after a reconnect on another port.
  void useNewTransport() {
    bind = newMuxBind(0, nullptr);
    ASSERT_TRUE(bind->Open(0));
    std::lock_guard lock(T::mu(*e));
    T::bind(*e) = bind;
  }
  void setInterfaces(std::vector<net::Interface> list) {
    std::lock_guard lock(mu);
    ifaces = std::move(list);
  }
  void report() { T::reportEndpoints(*e, cfg.Token); }
  int posts() { return coord.count("/api/endpoints"); }
  std::string at(const char* addr) { return fmt::format("{}:{}", addr, bind->localPort()); }

  FakeCoord coord;
  Config cfg;
  testing::EngineRig rig;
  Engine* e = nullptr;
  std::shared_ptr<muxBind> bind;
  std::mutex mu;  // guards ifaces
  std::vector<net::Interface> ifaces;
};

TEST_F(ReportEndpointsTest, SendsTheListOnlyWhenItChanges) {
  report();  // an empty list is not worth a request
  EXPECT_EQ(posts(), 0);

  setInterfaces({iface({"192.168.1.20/24"})});
  report();
  ASSERT_EQ(posts(), 1);
  auto req = coord.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.authorization, "Bearer " + cfg.Token);
  proto::EndpointsRequest body;
  ASSERT_TRUE(json::decodeInto(req.body, body));
  EXPECT_EQ(body.LocalEndpoints, std::vector<std::string>{at("192.168.1.20")});

  report();
  EXPECT_EQ(posts(), 1);

  useNewTransport();  // another port changes every endpoint
  report();
  report();
  ASSERT_EQ(posts(), 2);
  ASSERT_TRUE(json::decodeInto(coord.requests().back().body, body));
  EXPECT_EQ(body.LocalEndpoints, std::vector<std::string>{at("192.168.1.20")});
}

TEST_F(ReportEndpointsTest, AFailedReportIsRepeatedUntilAccepted) {
  setInterfaces({iface({"192.168.1.20/24", "10.0.0.9/8"})});
  coord.setAnswer("/api/endpoints", FakeCoord::Answer{500, R"({"error":"fallo"})"});
  report();
  report();
  EXPECT_EQ(posts(), 2);
  coord.setAnswer("/api/endpoints", std::nullopt);
  report();
  report();
  EXPECT_EQ(posts(), 3);
  std::lock_guard lock(T::mu(*e));
  EXPECT_EQ(T::reported(*e), at("10.0.0.9") + "," + at("192.168.1.20"));
}

TEST_F(ReportEndpointsTest, NothingWithoutATransport) {
  setInterfaces({iface({"192.168.1.20/24"})});
  {
    std::lock_guard lock(T::mu(*e));
    T::bind(*e).reset();
  }
  report();
  EXPECT_EQ(posts(), 0);
}

}  // namespace
}  // namespace kavo::client
