#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"

namespace kavo::client {
namespace {

using kavo::testing::LogCapture;
using testing::EngineRig;
using testing::randomKey;
using testing::RecordingDevice;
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

// An engine with a recording device in place of a connection; its own address never changes
// here, so no map starts a reconnect.
class NetMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.writeConfig(EngineRig::unreachedConfig());
    ASSERT_TRUE(rig.make({.clock = &clock}));
    e = &rig.engine();
    T::dev(*e) = dev;
  }
  void TearDown() override { T::dev(*e).reset(); }

  proto::NetMap map(std::vector<proto::Peer> peers) {
    proto::NetMap m;
    m.Network = "oficina";
    m.Prefix = "10.77.0.0/16";
    m.Self.Name = "portatil";
    m.Self.IP = "10.77.0.1";
    m.Peers = std::move(peers);
    return m;
  }

  kavo::testing::FakeClock clock;
  EngineRig rig;
  Engine* e = nullptr;
  std::shared_ptr<RecordingDevice> dev = std::make_shared<RecordingDevice>();
};

TEST_F(NetMapTest, DifferencesBecomeOneBatchPerMap) {
  const std::string a = randomKey(), b = randomKey(), c = randomKey();
  struct Step {
    const char* name;
    std::vector<proto::Peer> peers;
    std::optional<std::string> batch;  // none: no device call
    std::vector<uint32_t> table;       // ids left in the peer table
  } steps[] = {
      {"first map adds every peer on its relay, in list order",
       {peer(3, a, "10.77.0.3"), peer(2, b, "10.77.0.2")},
       add(a, "10.77.0.3", 3) + add(b, "10.77.0.2", 2),
       {2, 3}},
      {"the same map again writes nothing",
       {peer(3, a, "10.77.0.3"), peer(2, b, "10.77.0.2")},
       std::nullopt,
       {2, 3}},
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
  size_t calls = 0;
  for (const auto& s : steps) {
    T::applyNetMap(*e, map(s.peers));
    auto batches = dev->batches();
    if (s.batch) {
      ASSERT_EQ(batches.size(), ++calls) << s.name;
      EXPECT_EQ(batches.back(), *s.batch) << s.name;
    } else {
      EXPECT_EQ(batches.size(), calls) << s.name;
    }
    std::vector<uint32_t> ids;
    for (const auto& [id, p] : T::peers(*e)) ids.push_back(id);
    EXPECT_EQ(ids, s.table) << s.name;
  }
}

// The device reads a batch line by line and stops at the first line it refuses: a peer whose
// address it cannot take would leave every peer after it in the batch out of the device.
TEST_F(NetMapTest, AnAddressTheDeviceCannotTakeLeavesOnlyThatPeerOut) {
  const std::string a = randomKey(), b = randomKey();
  const char* bad[] = {"09.77.0.2", "", "10.77.0.2/32", "fd00::2", "10.77.0.2\nallowed_ip=0.0.0.0/0"};
  size_t calls = 0;
  for (const char* ip : bad) {
    T::applyNetMap(*e, map({peer(2, a, ip), peer(3, b, "10.77.0.3")}));
    auto batches = dev->batches();
    ASSERT_EQ(batches.size(), ++calls) << ip;
    EXPECT_EQ(batches.back(), add(b, "10.77.0.3", 3)) << ip;
    EXPECT_EQ(T::peers(*e).size(), 1u) << ip;
    EXPECT_TRUE(T::peers(*e).contains(3)) << ip;
    T::applyNetMap(*e, map({}));
    ASSERT_EQ(dev->batches().size(), ++calls);
  }
}

// The device knows peers by key, the table by node id: a key that moves to another id must stay
// in the device, whatever the order of the entries.
TEST_F(NetMapTest, AKeyThatMovesToAnotherIdStaysInTheDevice) {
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
    T::applyNetMap(*e, map(c.before));
    T::applyNetMap(*e, map(c.after));
    EXPECT_EQ(dev->batches().back(), c.batch) << c.name;
    std::vector<uint32_t> ids;
    for (const auto& [id, p] : T::peers(*e)) ids.push_back(id);
    EXPECT_EQ(ids, c.table) << c.name;
    T::applyNetMap(*e, map({}));
  }
}

TEST_F(NetMapTest, RecordsKeepPathStateAcrossMapsAndTakeEachMapsEntry) {
  const std::string a = randomKey();
  auto first = peer(4, a, "10.77.0.4");
  first.Disco = base64Encode(asBytes("clave propia"));
  T::applyNetMap(*e, map({first}));
  peerState& p = T::peers(*e).at(4);
  EXPECT_EQ(p.hexKey, hex(a));
  EXPECT_EQ(p.applied, "relay:4");
  EXPECT_EQ(p.appliedAt, clock.now());
  EXPECT_EQ(p.disco, Bytes(asBytes("clave propia").begin(), asBytes("clave propia").end()));

  // Path maintenance's fields survive a map; the entry and the key are refreshed.
  p.direct = *net::AddrPort::parse("192.168.1.4:5000");
  p.applied = "192.168.1.4:5000";
  auto second = first;
  second.Online = false;
  second.Disco = "%%%";  // does not decode: the network's key applies again
  T::applyNetMap(*e, map({second}));
  const peerState& q = T::peers(*e).at(4);
  EXPECT_FALSE(q.info.Online);
  EXPECT_TRUE(q.disco.empty());
  EXPECT_EQ(q.direct, net::AddrPort::parse("192.168.1.4:5000").value());
  EXPECT_EQ(q.applied, "192.168.1.4:5000");
}

TEST_F(NetMapTest, MarksConnectedAndKeepsChangesWhenTheDeviceRefuses) {
  T::state(*e) = kStateError;
  T::lastErr(*e) = "fallo anterior";
  dev->failIpcSet(Error("clave no válida"));
  LogCapture logs;
  T::applyNetMap(*e, map({peer(2, randomKey(), "10.77.0.2")}));
  EXPECT_EQ(T::state(*e), kStateConnected);
  EXPECT_EQ(T::lastErr(*e), "");
  ASSERT_TRUE(T::netmap(*e));
  EXPECT_EQ(T::netmap(*e)->Peers.size(), 1u);
  EXPECT_EQ(T::peers(*e).size(), 1u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"wireguard: clave no válida"});
}

TEST_F(NetMapTest, DisconnectedEngineChangesNothing) {
  T::dev(*e).reset();
  T::state(*e) = kStateError;
  T::lastErr(*e) = "sin red";
  auto m = map({peer(2, randomKey(), "10.77.0.2")});
  m.Self.Name = "otro";
  T::applyNetMap(*e, m);
  EXPECT_EQ(T::state(*e), kStateError);
  EXPECT_EQ(T::lastErr(*e), "sin red");
  EXPECT_TRUE(T::peers(*e).empty());
  EXPECT_FALSE(T::netmap(*e));
  EXPECT_EQ(T::cfg(*e).Name, "portatil");
  EXPECT_TRUE(dev->batches().empty());
}

TEST_F(NetMapTest, RenamesFromThePortalAreLoggedAndSaved) {
  LogCapture logs;
  auto m = map({});
  m.Self.Name = "Portátil \"nuevo\"";
  m.Network = "Oficina";  // letter case counts
  T::applyNetMap(*e, m);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "nombre del equipo cambiado en el portal: \"portatil\" -> \"Portátil \\\"nuevo\\\"\"",
                "nombre de la red cambiado en el portal: \"oficina\" -> \"Oficina\""}));
  auto saved = rig.savedConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "Portátil \"nuevo\"");
  EXPECT_EQ(saved->Network, "Oficina");
  EXPECT_EQ(e->Status().Name, "Portátil \"nuevo\"");

  // Empty names in the map change nothing.
  m.Self.Name.clear();
  m.Network.clear();
  T::applyNetMap(*e, m);
  EXPECT_EQ(T::cfg(*e).Name, "Portátil \"nuevo\"");
  EXPECT_EQ(logs.lines().size(), 2u);
}

}  // namespace
}  // namespace kavo::client
