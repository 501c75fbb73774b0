#include "coord/local_endpoints.h"

#include <gtest/gtest.h>

#include "coord/join_rules.h"

namespace kavo::coord {
namespace {

TEST(PlausibleLocalEndpoints, KeepsLocalNetworksAndTheAddressesSeen) {
  const net::Addr seen[] = {net::Addr::v4(203, 0, 113, 7), net::Addr::v4(127, 0, 0, 1)};
  struct Case {
    const char* endpoint;
    bool kept;
  } cases[] = {
      {"10.0.0.1:41641", true},
      {"10.255.255.255:1", true},
      {"172.16.0.1:41641", true},
      {"172.31.255.255:41641", true},
      {"172.15.255.255:41641", false},
      {"172.32.0.1:41641", false},
      {"192.168.1.20:41641", true},
      {"192.169.0.1:41641", false},
      {"100.64.0.1:41641", true},  // shared address space, behind a carrier's NAT
      {"100.127.255.255:41641", true},
      {"100.63.255.255:41641", false},
      {"100.128.0.1:41641", false},
      {"169.254.3.4:41641", true},
      {"203.0.113.7:41641", true},  // where the server saw the node
      {"203.0.113.8:41641", false},
      {"127.0.0.1:41641", true},  // seen: a server on the node's own machine
      {"127.0.0.2:41641", false},
      {"8.8.8.8:53", false},
      {"0.0.0.0:41641", false},
      {"255.255.255.255:41641", false},
      {"224.0.0.1:41641", false},
      {"10.0.0.1:0", false},
      {"10.0.0.1", false},
      {"[fd00::1]:41641", false},  // endpoints are IPv4
      {"[::ffff:10.0.0.1]:41641", false},
      {"no es una dirección", false},
  };
  for (const auto& c : cases) {
    const auto kept = plausibleLocalEndpoints({c.endpoint}, seen);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.endpoint;
  }
  EXPECT_TRUE(plausibleLocalEndpoints({"203.0.113.7:41641"}, {}).empty());
}

TEST(PlausibleLocalEndpoints, ReportedOrderAndTheCap) {
  EXPECT_EQ(plausibleLocalEndpoints({"192.168.1.20:41641", "8.8.8.8:53", "10.0.0.1:7"}, {}),
            (std::vector<std::string>{"192.168.1.20:41641", "10.0.0.1:7"}));
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxLocalEps + 3; ++i) {
    many.push_back(fmt::format("8.8.8.{}:53", i));  // dropped ones take no place
    many.push_back(fmt::format("10.0.0.{}:7", i));
  }
  const auto kept = plausibleLocalEndpoints(many, {});
  ASSERT_EQ(kept.size(), kMaxLocalEps);
  EXPECT_EQ(kept.front(), "10.0.0.0:7");
  EXPECT_EQ(kept.back(), fmt::format("10.0.0.{}:7", kMaxLocalEps - 1));
}

}  // namespace
}  // namespace kavo::coord
