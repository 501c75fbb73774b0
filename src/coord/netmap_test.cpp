// The network map as kavo-coord serves it: versions spliced for each member, validators, 304 and
// gzip.

#include <gtest/gtest.h>

#include "base/text.h"
#include "coord/map_version.h"
#include "coord/testing/coord_fixture.h"
#include "net/gzip.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;

proto::Peer member(uint32_t id) {
  proto::Peer p;
  p.ID = id;
  p.Name = fmt::format("equipo <{}> «ñ»", id);
  p.OS = "linux";
  p.IP = fmt::format("10.77.{}.{}", id / 250, id % 250 + 1);
  p.PubKey = randomPubKey();
  if (id % 3 == 0) p.LocalEPs = {"192.168.1.5:41641"};
  p.Online = id % 2 == 0;
  p.LastSeen = 1700000000 + id;
  return p;
}

// Each member's answer is what encoding its whole map gives, and its gzip form inflates to it,
// wherever the member stands among the pieces.
TEST(MapVersion, EachMembersAnswerIsItsWholeMapSpliced) {
  proto::NetMap network;
  network.Network = "Casa \"grande\"";
  network.Prefix = "10.77.0.0/16";
  network.DiscoKey = randomPubKey();
  network.UDPPort = 41641;
  const size_t n = MapVersion::kPeersPerPiece;
  for (size_t count : {size_t(1), size_t(2), n - 1, n, n + 1, 2 * n + 3}) {
    std::vector<proto::Peer> members;
    for (size_t i = 0; i < count; i++) members.push_back(member(static_cast<uint32_t>(10 + 2 * i)));
    const MapVersion version(network, members);
    for (size_t at : {size_t(0), size_t(1), n - 1, n, n + 1, count - 1}) {
      if (at >= count) continue;
      proto::NetMap want = network;
      want.Self = members[at];
      for (size_t i = 0; i < count; i++)
        if (i != at) want.Peers.push_back(members[i]);
      const uint32_t self = members[at].ID;
      ASSERT_TRUE(version.has(self));
      // Without a relay session and with one, which is the member's own field.
      for (uint32_t session : {0u, 4242u}) {
        want.RelayAuth = session;
        EXPECT_EQ(version.body(self, session), json::encode(want) + "\n")
            << count << " members, self at " << at << ", session " << session;
        EXPECT_EQ(net::gunzip(version.gzipBody(self, session), 8 << 20).value_or("?"),
                  version.body(self, session))
            << count << " members, self at " << at << ", session " << session;
      }
    }
    EXPECT_FALSE(version.has(11));
  }
}

// A validator names one member's map at one version: each member has its own, and it changes
// whenever any record it shows changes, never otherwise.
TEST(MapVersion, ValidatorsChangeExactlyWithTheMap) {
  proto::NetMap network;
  network.Network = "Casa";
  std::vector<proto::Peer> members{member(1), member(2), member(3)};
  const MapVersion a(network, members), same(network, members);
  EXPECT_EQ(a.etag(1), same.etag(1));
  EXPECT_NE(a.etag(1), a.etag(2));
  EXPECT_EQ(a.etag(1).size(), 34u);
  EXPECT_TRUE(a.etag(1).starts_with('"') && a.etag(1).ends_with('"'));
  // A new relay session (a node that connected again, or a restarted server) is a new map.
  EXPECT_NE(a.etag(1, 7), a.etag(1));
  EXPECT_NE(a.etag(1, 7), a.etag(1, 8));
  EXPECT_EQ(a.etag(1, 7), same.etag(1, 7));
  EXPECT_TRUE(a.etag(1, 7).starts_with('"') && a.etag(1, 7).ends_with('"'));
  auto renamed = network;
  renamed.Network = "Casa2";
  EXPECT_NE(MapVersion(renamed, members).etag(1), a.etag(1));
  for (size_t i = 0; i < members.size(); i++) {
    auto changed = members;
    changed[i].Online = !changed[i].Online;
    EXPECT_NE(MapVersion(network, changed).etag(1), a.etag(1)) << "member " << i;
  }
}

class NetmapAnswerTest : public CoordTest {
 protected:
  HttpAnswer poll(const std::string& token, const std::string& etag = "", bool gzip = false) {
    std::string extra;
    if (!etag.empty()) extra += "If-None-Match: " + etag + "\r\n";
    if (gzip) extra += "Accept-Encoding: gzip\r\n";
    return httpCall(server->httpPort(), "GET", "/api/netmap", "", token, extra);
  }
  static std::string header(const HttpAnswer& a, std::string_view name) {
    for (const auto& line : split(a.head, "\r\n")) {
      auto kv = cut(line, ":");
      if (kv && equalFoldAscii(kv->first, name)) return trim(kv->second);
    }
    return {};
  }
  std::string etagOf(const std::string& token) { return header(poll(token), "ETag"); }
  void reportEndpoints(const proto::JoinResponse& node) {
    ASSERT_TRUE(
        server->registry().setEndpoints(node.Token, {{"192.168.1.9:41641"}}, net::Addr::v4(198, 51, 100, 9)));
  }
  void registerNode(const proto::JoinResponse& node, uint16_t port = 40000) {
    ASSERT_TRUE(
        server->registry().registerUdp(node.NodeID, net::AddrPort(net::Addr::v4(192, 0, 2, 7), port)));
  }
};

// What a node reads of its map decides its validator. Each step changes the server's state, or
// only the time, and says whether node a's map changes with it.
TEST_F(NetmapAnswerTest, TheValidatorChangesExactlyWhenWhatTheNodeUsesChanges) {
  auto a = join("Casa", "s", true, "a");
  auto b = join("Casa", "s", false, "b");
  std::optional<proto::JoinResponse> c;
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changes;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a's first registration: a is online", [&] { registerNode(a, 1); }, true},
      {"a registers again: its last-seen time moves on", [&] { clock.advance(5s), registerNode(a, 1); },
       false},
      {"b's first registration", [&] { registerNode(b); }, true},
      {"b registers again from its address", [&] { clock.advance(9s), registerNode(b), registerNode(a, 1); },
       false},
      {"b registers from another port", [&] { registerNode(b, 40001); }, true},
      {"b reports endpoints", [&] { reportEndpoints(b); }, true},
      {"b reports the same endpoints", [&] { reportEndpoints(b); }, false},
      {"29 s later with b registering",
       [&] { clock.advance(29s), registerNode(b, 40001), registerNode(a, 1); }, false},
      {"b silent for 30 s: offline", [&] { clock.advance(30s), registerNode(a, 1); }, true},
      {"b silent still", [&] { clock.advance(20s), registerNode(a, 1); }, false},
      {"b comes back", [&] { registerNode(b, 40001); }, true},
      {"c joins", [&] { c = join("Casa", "s", false, "c"); }, true},
      {"another network changes", [&] { join("Otra", "s", true); }, false},
      {"c leaves", [&] { call("POST", "/api/leave", "", c->Token); }, true},
  };
  std::string etag = etagOf(a.Token);
  ASSERT_FALSE(etag.empty());
  for (const auto& s : steps) {
    s.act();
    const std::string now = etagOf(a.Token);
    EXPECT_EQ(now != etag, s.changes) << s.name;
    etag = now;
  }
}

// A node that names its map's version gets 304 and no body; one that names another version, or
// none, gets the map, gzip when it accepts it.
TEST_F(NetmapAnswerTest, NotModifiedAndGzipOnlyWhenAsked) {
  auto a = join("Casa", "s", true, "a");
  for (int i = 0; i < 100; i++) join("Casa", "s", false, fmt::format("nodo-{}", i));
  const auto plain = poll(a.Token);
  ASSERT_EQ(plain.status, 200);
  const std::string etag = header(plain, "ETag");
  EXPECT_EQ(header(plain, "Content-Encoding"), "");
  auto map = json::decode<proto::NetMap>(plain.body);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Peers.size(), 100u);

  struct Case {
    const char* name;
    std::string ifNoneMatch;
    bool gzip;
    int status;
  } cases[] = {
      {"its version", etag, false, 304},
      {"its version, weak", "W/" + etag, true, 304},
      {"one of a list", "\"0123\", " + etag, false, 304},
      {"any", "*", false, 304},
      {"another version", "\"00000000000000000000000000000000\"", false, 200},
      {"another version, gzip", "\"0123\"", true, 200},
      {"none, gzip", "", true, 200},
  };
  for (const auto& c : cases) {
    auto got = poll(a.Token, c.ifNoneMatch, c.gzip);
    ASSERT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(header(got, "ETag"), etag) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(got.body, "") << c.name;
      continue;
    }
    EXPECT_EQ(header(got, "Content-Encoding"), c.gzip ? "gzip" : "") << c.name;
    const std::string body = c.gzip ? net::gunzip(got.body, 8 << 20).value_or("?") : got.body;
    EXPECT_EQ(body, plain.body) << c.name;
    if (!c.gzip) continue;
    // Spliced from pieces compressed apart, it is about as small as the whole text compressed at
    // once (its random keys keep either from much less than a third of the text).
    const net::GzipPiece whole = net::gzipPiece(plain.body);
    const net::GzipPiece* parts[] = {&whole};
    const size_t atOnce = net::gzipJoin(parts).size();
    EXPECT_LT(got.body.size(), plain.body.size() / 2) << c.name;
    EXPECT_LT(got.body.size(), atOnce + atOnce / 10) << c.name << ": compressing whole gives " << atOnce;
  }
  EXPECT_EQ(poll("00112233445566778899aabbccddeeff", etag).status, 401) << "a stranger learns nothing";
}

}  // namespace
}  // namespace kavo::coord::testing
