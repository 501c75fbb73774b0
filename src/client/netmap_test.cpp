#include "client/netmap.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "net/gzip.h"
#include "net/udp.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
using testing::EngineRig;
using testing::JoinedNode;
using testing::randomKey;
using T = engineTesting;

std::string hex(const std::string& b64) {
  return *b64ToHex(b64);
}

proto::Peer peer(uint32_t id, std::string key, std::string ip) {
  proto::Peer p;
  p.ID = id;
  p.Name = fmt::format("par{}", id);
  p.PubKey = std::move(key);
  p.IP = std::move(ip);
  p.Online = true;
  return p;
}

std::string add(const std::string& b64, const std::string& ip, uint32_t id) {
  return fmt::format(
      "public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/"
      "32\nendpoint=relay:{}\npersistent_keepalive_interval=25\n",
      hex(b64), ip, id);
}
std::string remove(const std::string& b64) {
  return fmt::format("public_key={}\nremove=true\n", hex(b64));
}

proto::NetMap map(std::vector<proto::Peer> peers) {
  proto::NetMap m;
  m.Network = "oficina";
  m.Prefix = "10.77.0.0/16";
  m.Self.Name = "portatil";
  m.Self.IP = "10.77.0.1";
  m.Peers = std::move(peers);
  return m;
}

// A node whose own identity matches map(): no map changes it, so only the peers change.
class ReconcileTest : public ::testing::Test {
 protected:
  NetMapChanges apply(const proto::NetMap& m) { return reconcileNetMap(m, self, peers, now); }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const auto& [id, p] : peers) out.push_back(id);
    return out;
  }

  Config self = EngineRig::unreachedConfig();
  std::map<uint32_t, peerState> peers;
  Clock::TimePoint now = Clock::TimePoint(1h);
};

TEST_F(ReconcileTest, DifferencesBecomeOneBatchPerMap) {
  const std::string a = randomKey(), b = randomKey(), c = randomKey();
  struct Step {
    const char* name;
    std::vector<proto::Peer> peers;
    std::string batch;            // empty: no device call
    std::vector<uint32_t> table;  // ids left in the peer table
  } steps[] = {
      {"first map adds every peer on its relay, in list order",
       {peer(3, a, "10.77.0.3"), peer(2, b, "10.77.0.2")},
       add(a, "10.77.0.3", 3) + add(b, "10.77.0.2", 2),
       {2, 3}},
      {"the same map again writes nothing", {peer(3, a, "10.77.0.3"), peer(2, b, "10.77.0.2")}, "", {2, 3}},
      {"a new address updates only the allowed address",
       {peer(3, a, "10.77.0.33"), peer(2, b, "10.77.0.2")},
       fmt::format("public_key={}\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=10.77.0.33/32\n",
                   hex(a)),
       {2, 3}},
      {"a new key removes the old one, then adds the new one",
       {peer(3, a, "10.77.0.33"), peer(2, c, "10.77.0.2")},
       remove(b) + add(c, "10.77.0.2", 2),
       {2, 3}},
      {"a key that does not decode drops the peer as if it had left",
       {peer(3, "no es base64", "10.77.0.33"), peer(2, c, "10.77.0.2")},
       remove(a),
       {2}},
      {"a map without peers removes the rest in one batch", {}, remove(c), {}},
  };
  for (const auto& s : steps) {
    auto changes = apply(map(s.peers));
    EXPECT_EQ(changes.deviceConfig, s.batch) << s.name;
    EXPECT_EQ(ids(), s.table) << s.name;
    EXPECT_TRUE(changes.notes.empty()) << s.name;
    EXPECT_FALSE(changes.identityChanged) << s.name;
  }
}

// Two maps reconcile alike only when they agree on everything reconciling reads; and where they do,
// applying the second after the first changes nothing, not even the table's copy of an entry.
TEST_F(ReconcileTest, MapsReconcileAlikeOnlyWhereNothingItReadsDiffers) {
  const auto base = map({peer(3, randomKey(), "10.77.0.3"), peer(2, randomKey(), "10.77.0.2")});
  struct Case {
    const char* name;
    std::function<void(proto::NetMap&)> change;
    bool alike;
  };
  const Case cases[] = {
      {"the same map", [](proto::NetMap&) {}, true},
      {"this node seen later", [](proto::NetMap& m) { m.Self.LastSeen += 10; }, true},
      {"another server port and probe key",
       [](proto::NetMap& m) {
         m.UDPPort = 9999;
         m.DiscoKey = randomKey();
       },
       true},
      {"this node renamed", [](proto::NetMap& m) { m.Self.Name = "otro"; }, false},
      {"another address for this node", [](proto::NetMap& m) { m.Self.IP = "10.77.0.9"; }, false},
      {"the network renamed", [](proto::NetMap& m) { m.Network = "otra"; }, false},
      {"a peer seen later", [](proto::NetMap& m) { m.Peers[0].LastSeen += 10; }, false},
      {"a peer goes offline", [](proto::NetMap& m) { m.Peers[1].Online = false; }, false},
      {"a peer's public endpoint", [](proto::NetMap& m) { m.Peers[1].PublicEP = "192.0.2.1:41641"; }, false},
      {"a peer's address", [](proto::NetMap& m) { m.Peers[0].IP = "10.77.0.30"; }, false},
      {"the peers in another order", [](proto::NetMap& m) { std::swap(m.Peers[0], m.Peers[1]); }, false},
      {"one more peer", [](proto::NetMap& m) { m.Peers.push_back(peer(4, randomKey(), "10.77.0.4")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    c.change(changed);
    ASSERT_EQ(reconcilesAlike(base, changed), c.alike);
    if (!c.alike) continue;
    self = EngineRig::unreachedConfig();
    peers.clear();
    apply(base);
    const Config selfBefore = self;
    std::map<uint32_t, proto::Peer> infoBefore;
    for (const auto& [id, p] : peers) infoBefore[id] = p.info;
    auto again = apply(changed);
    EXPECT_EQ(again.deviceConfig, "");
    EXPECT_TRUE(again.notes.empty());
    EXPECT_FALSE(again.identityChanged);
    EXPECT_EQ(self.Name, selfBefore.Name);
    EXPECT_EQ(self.IP, selfBefore.IP);
    std::map<uint32_t, proto::Peer> infoAfter;
    for (const auto& [id, p] : peers) infoAfter[id] = p.info;
    EXPECT_EQ(infoAfter, infoBefore);
  }
}

// The device reads a batch line by line and stops at the first line it refuses: a peer whose
// address it cannot take would leave every peer after it in the batch out of the device.
TEST_F(ReconcileTest, AnAddressTheDeviceCannotTakeLeavesOnlyThatPeerOut) {
  const std::string a = randomKey(), b = randomKey();
  const char* bad[] = {"09.77.0.2", "", "10.77.0.2/32", "fd00::2", "10.77.0.2\nallowed_ip=0.0.0.0/0"};
  for (const char* ip : bad) {
    EXPECT_EQ(apply(map({peer(2, a, ip), peer(3, b, "10.77.0.3")})).deviceConfig, add(b, "10.77.0.3", 3))
        << ip;
    EXPECT_EQ(ids(), std::vector<uint32_t>{3}) << ip;
    EXPECT_EQ(apply(map({})).deviceConfig, remove(b)) << ip;
  }
}

// The device takes no peer under its own key: an entry with this node's key stays out of the
// table too, under any id, so that the table holds exactly the device's peers.
TEST_F(ReconcileTest, AnEntryWithTheNodesOwnKeyStaysOutOfTheTable) {
  self.PrivateKey = randomKey();
  const std::string own = *pubFromPriv(self.PrivateKey), b = randomKey();
  EXPECT_EQ(apply(map({peer(2, own, "10.77.0.2"), peer(3, b, "10.77.0.3")})).deviceConfig,
            add(b, "10.77.0.3", 3));
  EXPECT_EQ(ids(), std::vector<uint32_t>{3});
  // A peer whose key becomes this node's leaves the device.
  EXPECT_EQ(apply(map({peer(3, own, "10.77.0.3")})).deviceConfig, remove(b));
  EXPECT_TRUE(peers.empty());
}

// The device knows peers by key, the table by node id: a key that moves to another id must stay
// in the device, whatever the order of the entries.
TEST_F(ReconcileTest, AKeyThatMovesToAnotherIdStaysInTheDevice) {
  const std::string a = randomKey(), b = randomKey();
  struct Case {
    const char* name;
    std::vector<proto::Peer> before, after;
    std::string batch;
    std::vector<uint32_t> table;
  } cases[] = {
      {"a node that joins again under a new id keeps its key",
       {peer(3, a, "10.77.0.3")},
       {peer(6, a, "10.77.0.6")},
       add(a, "10.77.0.6", 6),
       {6}},
      {"the new id comes first in the map",
       {peer(6, b, "10.77.0.6"), peer(3, a, "10.77.0.3")},
       {peer(2, a, "10.77.0.2"), peer(6, b, "10.77.0.6")},
       add(a, "10.77.0.2", 2),
       {2, 6}},
      {"two nodes swap keys",
       {peer(2, a, "10.77.0.2"), peer(3, b, "10.77.0.3")},
       {peer(2, b, "10.77.0.2"), peer(3, a, "10.77.0.3")},
       add(b, "10.77.0.2", 2) + add(a, "10.77.0.3", 3),
       {2, 3}},
      {"of two entries with one id the last one counts",
       {},
       {peer(2, a, "10.77.0.2"), peer(2, b, "10.77.0.3")},
       add(a, "10.77.0.2", 2) + remove(a) + add(b, "10.77.0.3", 2),
       {2}},
  };
  for (const auto& c : cases) {
    (void)apply(map(c.before));
    EXPECT_EQ(apply(map(c.after)).deviceConfig, c.batch) << c.name;
    EXPECT_EQ(ids(), c.table) << c.name;
    (void)apply(map({}));
  }
}

TEST_F(ReconcileTest, RecordsKeepPathStateAcrossMapsAndTakeEachMapsEntry) {
  const std::string a = randomKey();
  auto first = peer(4, a, "10.77.0.4");
  first.Disco = base64Encode(asBytes("clave propia"));
  (void)apply(map({first}));
  peerState& p = peers.at(4);
  EXPECT_EQ(p.hexKey, hex(a));
  EXPECT_EQ(p.applied, "relay:4");
  EXPECT_EQ(p.appliedAt, now);
  EXPECT_EQ(p.disco, Bytes(asBytes("clave propia").begin(), asBytes("clave propia").end()));

  // Path maintenance's fields survive a map; the entry and the key are refreshed.
  p.direct = *net::AddrPort::parse("192.168.1.4:5000");
  p.applied = "192.168.1.4:5000";
  auto second = first;
  second.Online = false;
  second.Disco = "%%%";  // does not decode: the network's key applies again
  now += 5s;
  (void)apply(map({second}));
  const peerState& q = peers.at(4);
  EXPECT_FALSE(q.info.Online);
  EXPECT_TRUE(q.disco.empty());
  EXPECT_EQ(q.direct, net::AddrPort::parse("192.168.1.4:5000").value());
  EXPECT_EQ(q.applied, "192.168.1.4:5000");
  EXPECT_EQ(q.appliedAt, now - 5s);
}

TEST_F(ReconcileTest, TheNodesOwnIdentityFollowsTheMap) {
  struct Case {
    const char* name;
    std::string mapName, mapNetwork, mapIP;
    std::vector<std::string> notes;
    bool changed, moved;
    std::string name_, network, ip;  // this node's identity afterwards
  } cases[] = {
      {"the same identity changes nothing",
       "portatil",
       "oficina",
       "10.77.0.1",
       {},
       false,
       false,
       "portatil",
       "oficina",
       "10.77.0.1"},
      {"empty texts in the map change nothing",
       "",
       "",
       "",
       {},
       false,
       false,
       "portatil",
       "oficina",
       "10.77.0.1"},
      {"renames are quoted, and letter case counts",
       "Portátil \"nuevo\"",
       "Oficina",
       "10.77.0.1",
       {"nombre del equipo cambiado en el servidor: \"portatil\" -> \"Portátil \\\"nuevo\\\"\"",
        "nombre de la red cambiado en el servidor: \"oficina\" -> \"Oficina\""},
       true,
       false,
       "Portátil \"nuevo\"",
       "Oficina",
       "10.77.0.1"},
      {"a new address asks for a reconnect",
       "portatil",
       "oficina",
       "10.77.0.9",
       {"el servidor ha asignado una IP nueva: 10.77.0.1 -> 10.77.0.9 (se reconecta)"},
       true,
       true,
       "portatil",
       "oficina",
       "10.77.0.9"},
  };
  for (const auto& c : cases) {
    self = EngineRig::unreachedConfig();
    auto m = map({peer(2, randomKey(), "10.77.0.2")});
    m.Self.Name = c.mapName;
    m.Network = c.mapNetwork;
    m.Self.IP = c.mapIP;
    auto changes = apply(m);
    EXPECT_EQ(changes.notes, c.notes) << c.name;
    EXPECT_EQ(changes.identityChanged, c.changed) << c.name;
    EXPECT_EQ(changes.moved, c.moved) << c.name;
    EXPECT_EQ(self.Name, c.name_) << c.name;
    EXPECT_EQ(self.Network, c.network) << c.name;
    EXPECT_EQ(self.IP, c.ip) << c.name;
    EXPECT_FALSE(changes.deviceConfig.empty()) << c.name << ": the peers are applied all the same";
    peers.clear();
  }
}

// A connected engine takes the map of each poll: it is marked connected again, its renames are
// saved and logged, and a batch that the device refuses is logged after them and loses nothing.
TEST(EngineNetMap, EachPolledMapIsRecordedSavedAndLoggedEvenWhenTheDeviceRefusesIt) {
  JoinedNode node;
  ASSERT_TRUE(node.coord.ok());
  ASSERT_TRUE(node.make());
  node.connectOk();
  LogCapture logs;

  // A poll that finds the membership revoked leaves the engine in error.
  node.coord.setAnswer("/api/netmap", testing::FakeCoord::Answer{401, "{}"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.clock.step(1s));
  ASSERT_EQ(node.e().Status().State, "error");

  // The next map renames the node and the network and brings a peer whose public endpoint is a
  // socket of this test; the device refuses the peer's batch.
  auto at = net::UdpSocket::bind(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(at);
  (void)at->setReceiveTimeout(5s);
  auto m = node.coord.netMap();
  m.Self.Name = "Portátil";
  m.Network = "Oficina";
  auto p = peer(2, randomKey(), "10.77.0.2");
  p.PublicEP = at->localAddr().toString();
  m.Peers = {p};
  node.coord.setNetMap(m);
  node.coord.setAnswer("/api/netmap", std::nullopt);
  node.rig.device(0)->failIpcSet(Error("clave no válida"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.clock.step(1s));

  auto st = node.e().Status();
  EXPECT_EQ(st.State, "conectado");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Name, "Portátil");
  EXPECT_EQ(st.Network, "Oficina");
  ASSERT_EQ(st.Peers.size(), 1u) << "the table keeps the peer the device refused";
  EXPECT_EQ(st.Peers[0].ID, 2u);
  auto saved = node.rig.savedConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "Portátil");
  EXPECT_EQ(saved->Network, "Oficina");
  // The fallback tunnel's first attempt (UDP has not answered for 6 s) logs from its own thread.
  auto lines = logs.take();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("respaldo HTTPS: "); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "nombre del equipo cambiado en el servidor: \"nodo1\" -> \"Portátil\"",
                       "nombre de la red cambiado en el servidor: \"oficina\" -> \"Oficina\"",
                       "wireguard: clave no válida",
                   }));

  // The map is the one path maintenance works from: the next pass (at 8 s) pings the peer's endpoint.
  ASSERT_TRUE(node.clock.step(2s));
  Bytes buf(64);
  auto got = at->receiveFrom(buf);
  ASSERT_TRUE(got);
  auto ping = proto::ParseDisco(*base64Decode(m.DiscoKey), ByteView(buf).first(got->size));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, proto::kKindPing);
  EXPECT_EQ(ping->to, 2u);
}

// A polled map whose peers are written as in the last one is read from its head with the last
// peers, and then reads exactly as the whole body would; anything unsure is left to a full decode.
// Of each pair the last body is read whole, as the engine read it.
TEST(DecodeWithKnownPeers, TakesTheLastPeersOnlyWhenTheirTextIsTheSame) {
  auto m = map({peer(2, randomKey(), "10.77.0.2"), peer(3, randomKey(), "10.77.0.3")});
  m.Self.LastSeen = 1000;
  const std::string last = json::encode(m);
  auto with = [&](auto change) {
    auto c = m;
    change(c);
    return json::encode(c);
  };
  const std::string seenLater = with([](proto::NetMap& c) { c.Self.LastSeen = 1010; });
  auto inserted = [&](const std::string& body, std::string_view after, std::string_view text) {
    std::string out = body;
    out.insert(out.find(after) + after.size(), text);
    return out;
  };
  auto atTheEnd = [](const std::string& body, std::string_view text) {  // before the map's "}"
    return body.substr(0, body.size() - 1) + std::string(text) + "}";
  };
  const std::string tail = last.substr(last.find(",\"peers\":["));
  struct Case {
    const char* name;
    std::string body, lastBody;
    bool shortcut;
  } cases[] = {
      {"only this node's last-seen time moved", seenLater, last, true},
      {"a new network name", with([](proto::NetMap& c) { c.Network = "casa"; }), last, true},
      {"no peers, before and now", with([](proto::NetMap& c) { c.Peers.clear(); }),
       with([](proto::NetMap& c) {
         c.Peers.clear();
         c.Self.LastSeen = 7;
       }),
       true},
      {"a peer went offline", with([](proto::NetMap& c) { c.Peers[1].Online = false; }), last, false},
      {"a peer more", with([](proto::NetMap& c) { c.Peers.push_back(peer(4, randomKey(), "10.77.0.4")); }),
       last, false},
      {"a peers key inside self", inserted(seenLater, "\"self\":{", "\"x\":1,\"peers\":[],"),
       inserted(last, "\"self\":{", "\"x\":1,\"peers\":[],"), false},
      {"a Peers key before self", inserted(seenLater, "{", "\"Peers\":[{\"id\":9}],"), last, false},
      {"no peers key now", "{\"network\":\"oficina\"}", last, false},
      {"no peers key before", seenLater, "{}", false},
      // The last map ended before its peers' text, which no read looked at: its peers are none.
      {"the last peers were never read", seenLater, "{\"network\":\"oficina\"} " + tail, false},
      {"this map ends before its peers", "{\"network\":\"oficina\"} " + tail, last, false},
      {"nothing before the comma", "{" + tail, last, false},
      {"two commas", "{\"network\":\"casa\"," + tail, last, false},
      {"a member after the peers", atTheEnd(seenLater, ",\"network\":\"casa\""),
       atTheEnd(last, ",\"network\":\"casa\""), false},
      {"an empty peers key in the head", inserted(seenLater, "{", "\"peers\":[],"), last, false},
      {"white space before the map's end", atTheEnd(seenLater, " \n"), atTheEnd(last, " \n"), true},
      {"text after the map", seenLater + "\"x\"", last + "\"x\"", true},
  };
  for (const auto& c : cases) {
    auto lastMap = json::decode<proto::NetMap>(c.lastBody);
    ASSERT_TRUE(lastMap) << c.name;
    auto got = decodeWithKnownPeers(c.body, c.lastBody, lastMap->Peers);
    ASSERT_EQ(got.has_value(), c.shortcut) << c.name;
    if (!got) continue;
    auto whole = json::decode<proto::NetMap>(c.body);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*got, *whole) << c.name;
  }
}

// A joined, connected node whose map holds one peer, polled by stepping its clock; its server
// gives validators (ETag, 304, gzip) when the parameter says so, else it speaks the plain exchange.
class MapPollTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.coord.ok());
    node.coord.setValidators(GetParam());
    ASSERT_TRUE(node.make());
    node.connectOk();
    m = node.coord.netMap();
    m.Peers = {p};
    node.coord.setNetMap(m);
    poll();
    dev = node.rig.device(0);
    ASSERT_NE(dev, nullptr);
    applied = mapBatches();
    ASSERT_FALSE(applied.empty());
  }

  void poll() {
    const int before = node.coord.count("/api/netmap");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.clock.step(1s));
    ASSERT_TRUE(testing::eventually([&] { return node.coord.count("/api/netmap") > before; }));
  }

  // The map requests from the `from`-th request on.
  std::vector<testing::FakeCoord::Request> mapPolls(size_t from) {
    auto all = node.coord.requests();
    all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(from));
    std::erase_if(all, [](const auto& r) { return r.path != "/api/netmap"; });
    return all;
  }

  // The batches of the maps (path maintenance writes endpoints in batches of its own).
  std::vector<std::string> mapBatches() {
    auto all = dev->batches();
    std::erase_if(all, [](const std::string& b) { return b.find("allowed_ip=") == std::string::npos; });
    return all;
  }

  // Moves the peer to another address and checks that the next poll applies just that.
  void expectAChangedPeerApplied() {
    m.Peers[0].IP = "10.77.0.3";
    node.coord.setNetMap(m);
    poll();
    const auto later = mapBatches();
    ASSERT_EQ(later.size(), applied.size() + 1);
    EXPECT_EQ(
        later.back(),
        fmt::format("public_key={}\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=10.77.0.3/32\n",
                    hex(p.PubKey)));
  }

  JoinedNode node;
  proto::NetMap m;
  proto::Peer p = peer(2, randomKey(), "10.77.0.2");
  std::shared_ptr<testing::RecordingDevice> dev;
  std::vector<std::string> applied;  // the map batches after the first poll
};

// A map whose only change is this node's last-seen time leaves the device and the table alone and
// keeps the engine connected; a change of a peer after it is applied as ever.
TEST_P(MapPollTest, AMapThatMovesOnlyTheLastSeenTimeChangesNothing) {
  for (int64_t seen : {100, 110}) {
    m.Self.LastSeen = seen;
    node.coord.setNetMap(m);
    poll();
  }
  EXPECT_EQ(mapBatches(), applied);
  EXPECT_EQ(node.e().Status().State, "conectado");
  ASSERT_EQ(node.e().Status().Peers.size(), 1u);
  expectAChangedPeerApplied();
}

// Polls that bring the map of the last one again change nothing in the device or the table, and
// still mark the engine connected after a failed poll; a map that differs is applied as ever.
TEST_P(MapPollTest, TheSameMapAgainChangesNothingButTheConnectionState) {
  EXPECT_EQ(applied.back(), add(p.PubKey, p.IP, p.ID));
  poll();
  poll();
  EXPECT_EQ(mapBatches(), applied);
  ASSERT_EQ(node.e().Status().Peers.size(), 1u);

  node.coord.setAnswer("/api/netmap", testing::FakeCoord::Answer{500, "{}"});
  poll();
  EXPECT_NE(node.e().Status().Error, "");
  node.coord.setAnswer("/api/netmap", std::nullopt);
  poll();
  auto st = node.e().Status();
  EXPECT_EQ(st.State, "conectado");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(mapBatches(), applied);
  expectAChangedPeerApplied();
}

// Every poll accepts gzip. With validators, each one names the map applied last (If-None-Match)
// and an unchanged map comes as 304, which keeps the node connected; a changed one comes whole
// (compressed) and is applied, and the polls then name it. Without them, the plain exchange: no
// If-None-Match, 200 every time, and a 304 nobody asked for is an error like any status but 200.
TEST_P(MapPollTest, UnchangedMapsComeAs304OnlyWhereTheServerGivesValidators) {
  const bool validators = GetParam();
  const size_t from = node.coord.requests().size();
  poll();
  poll();
  auto polls = mapPolls(from);
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& r : polls) {
    EXPECT_EQ(r.acceptEncoding, "gzip");
    EXPECT_EQ(r.ifNoneMatch.empty(), !validators);
    EXPECT_EQ(r.status, validators ? 304 : 200);
  }
  EXPECT_EQ(polls[0].ifNoneMatch, polls[1].ifNoneMatch);
  EXPECT_EQ(node.e().Status().State, "conectado");

  const size_t changed = node.coord.requests().size();
  expectAChangedPeerApplied();
  poll();
  polls = mapPolls(changed);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].status, 200);
  if (validators) {
    EXPECT_LT(polls[0].answerBytes, json::encode(node.coord.netMap()).size()) << "sent compressed";
    EXPECT_NE(polls[1].ifNoneMatch, polls[0].ifNoneMatch) << "names the new map";
    EXPECT_EQ(polls[1].status, 304);
  }

  node.coord.setAnswer("/api/netmap", testing::FakeCoord::Answer{304, ""});
  poll();
  EXPECT_EQ(node.e().Status().Error, validators ? "" : "304 Not Modified");
  EXPECT_EQ(mapBatches().size(), applied.size() + 1);
}

// A map that inflates past what the node reads (8 MiB decoded) is refused as it arrives, however
// small it came: the poll fails with the limit in its words and the map applied last stays.
TEST_P(MapPollTest, AMapThatInflatesPastTheLimitIsRefused) {
  const std::string bomb = net::gzipCompress(std::string(9 << 20, ' ') + json::encode(m));
  ASSERT_LT(bomb.size(), 64u << 10);
  node.coord.setAnswer("/api/netmap", testing::FakeCoord::Answer{200, bomb, "gzip"});
  poll();
  EXPECT_EQ(node.e().Status().Error, "la respuesta del servidor supera el límite de 8388608 bytes");
  EXPECT_EQ(mapBatches(), applied);
  ASSERT_EQ(node.e().Status().Peers.size(), 1u);
  node.coord.setAnswer("/api/netmap", std::nullopt);
  expectAChangedPeerApplied();
  EXPECT_EQ(node.e().Status().Error, "");
}

INSTANTIATE_TEST_SUITE_P(Servers, MapPollTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Validators" : "PlainExchange"; });

// A map that arrives while the engine has no device (a poll that ends after a disconnect) changes
// nothing: no state, no identity, no peers.
TEST(EngineNetMap, DisconnectedEngineChangesNothing) {
  JoinedNode node;
  ASSERT_TRUE(node.coord.ok());
  ASSERT_TRUE(node.make());
  node.coord.setAnswer("/api/netmap", testing::FakeCoord::Answer{401, "{}"});
  node.e().Start();  // fails: the engine is in error and waits for its next attempt
  ASSERT_TRUE(testing::eventually([&] { return node.e().Status().State == "error"; }));

  auto m = map({peer(2, randomKey(), "10.77.0.2")});
  m.Self.Name = "otro";
  T::applyNetMap(node.e(), m);
  auto st = node.e().Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, kMembershipGone);
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_EQ(st.Name, "nodo1");
  EXPECT_EQ(node.rig.savedConfig()->Name, "nodo1");
  EXPECT_FALSE(T::netmap(node.e()));
  EXPECT_EQ(node.rig.device(0), nullptr);
}

}  // namespace
}  // namespace kavo::client
