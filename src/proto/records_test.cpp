#include "proto/records.h"

#include <gtest/gtest.h>

namespace kavo::proto {
namespace {

TEST(Records, JoinRequestIsCompactInFieldOrderAndEscaped) {
  JoinRequest req{"casa", "p<&>", true, "AAEC", "pc-1", "windows"};
  EXPECT_EQ(json::encode(req),
            R"({"network":"casa","password":"p\u003c\u0026\u003e","create":true,"pubkey":"AAEC",)"
            R"("name":"pc-1","os":"windows"})");
  // Nothing of a JoinRequest is left out, not even false.
  EXPECT_EQ(json::encode(JoinRequest{}),
            R"({"network":"","password":"","create":false,"pubkey":"","name":"","os":""})");
}

TEST(Records, PeerLeavesOutOnlyItsOptionalKeys) {
  EXPECT_EQ(json::encode(Peer{.ID = 7}),
            R"({"id":7,"name":"","os":"","ip":"","pubkey":"","online":false,"last_seen":0})");
  Peer full{7,     "n",  "linux", "10.77.0.2", "PK", "203.0.113.1:4", {"192.168.1.5:4"}, true, -3,
            "red", true, "w",     "D",         "v"};
  EXPECT_EQ(json::encode(full),
            R"({"id":7,"name":"n","os":"linux","ip":"10.77.0.2","pubkey":"PK","public_ep":"203.0.113.1:4",)"
            R"("local_eps":["192.168.1.5:4"],"online":true,"last_seen":-3,"network":"red","support":true,)"
            R"("web":"w","disco":"D","via":"v"})");
}

TEST(Records, ReadsANetMapLeniently) {
  const char* body = R"({
    "Network": "casa", "PREFIX": "10.77.0.0/16", "disco_key": "a2V5", "udp_port": 41641,
    "self": {"id": 3, "name": "yo", "ip": "10.77.0.3", "future": {"x": [1, 2]}},
    "peers": [
      {"id": 4, "name": "otro", "pubkey": "UEs=", "public_ep": "203.0.113.9:41641",
       "local_eps": ["192.168.1.9:41641", "10.0.0.9:41641"], "online": true, "last_seen": 1700000000,
       "Disco": "ZA=="},
      {"id": 5}
    ],
    "unknown": null
  } trailing)";
  auto map = json::decode<NetMap>(body);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->Network, "casa");
  EXPECT_EQ(map->Prefix, "10.77.0.0/16");
  EXPECT_EQ(map->DiscoKey, "a2V5");
  EXPECT_EQ(map->UDPPort, 41641);
  EXPECT_EQ(map->Self.ID, 3u);
  EXPECT_EQ(map->Self.IP, "10.77.0.3");
  ASSERT_EQ(map->Peers.size(), 2u);
  EXPECT_EQ(map->Peers[0].LocalEPs, (std::vector<std::string>{"192.168.1.9:41641", "10.0.0.9:41641"}));
  EXPECT_TRUE(map->Peers[0].Online);
  EXPECT_EQ(map->Peers[0].LastSeen, 1700000000);
  EXPECT_EQ(map->Peers[0].Disco, "ZA==");
  EXPECT_EQ(map->Peers[1], Peer{.ID = 5});

  auto back = json::decode<NetMap>(json::encode(*map));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *map);
}

TEST(Records, RefusesANodeIdOutOfRange) {
  auto got = json::decode<JoinResponse>(R"({"node_id":4294967296,"token":"00"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(JSON: el campo "node_id" está fuera de rango)");
  auto peer = json::decode<NetMap>(R"({"peers":[{"id":-1}]})");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), R"(JSON: el campo "peers[0].id" está fuera de rango)");
}

TEST(ApiErr, MessageIsMsgAndCodeSurvivesWrapping) {
  Error e = newApiErr(401, "token caducado");
  EXPECT_EQ(e.message(), "token caducado");
  Error wrapped = errorf("mapa de red: {}", errorf("api: {}", e));
  const apiErr* detail = errorAs<apiErr>(wrapped);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, 401);
  EXPECT_EQ(detail->msg, "token caducado");
}

TEST(ApiErr, FromAnswerPrefersTheServersText) {
  struct Case {
    int code;
    const char* reason;
    const char* body;
    const char* want;
  } cases[] = {
      {500, "Internal Server Error", R"({"error":"x"})", "x"},
      {403, "Forbidden", R"({"Error":"contraseña incorrecta"})", "contraseña incorrecta"},
      {502, "Bad Gateway", "<html>bad gateway</html>", "502 Bad Gateway"},
      {404, "Not Found", R"({"error":""})", "404 Not Found"},
      {400, "Bad Request", R"({"error":5})", "400 Bad Request"},
      {401, "Unauthorized", "", "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    Error e = apiErrFromAnswer(c.code, c.reason, c.body);
    EXPECT_EQ(e.message(), c.want) << c.body;
    ASSERT_NE(errorAs<apiErr>(e), nullptr) << c.body;
    EXPECT_EQ(errorAs<apiErr>(e)->code, c.code) << c.body;
  }
}

}  // namespace
}  // namespace kavo::proto
