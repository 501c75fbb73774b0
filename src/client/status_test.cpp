#include "client/status.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "client/testing/engine_rig.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::randomKey;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

TEST(ParseIpc, ReadsCountersPerPeer) {
  struct Case {
    const char* name;
    std::string dump;
    std::unordered_map<std::string, wgPeer> want;
  } cases[] = {
      {"two peers, other keys ignored",
       "private_key=" + std::string(64, 'f') + "\nlisten_port=5\npublic_key=" + kKeyA +
           "\nendpoint=relay:2\nlast_handshake_time_sec=1700000000\nrx_bytes=10\ntx_bytes=20\npublic_key=" +
           kKeyB + "\ntx_bytes=7\n",
       {{kKeyA, {1700000000, 10, 20}}, {kKeyB, {0, 0, 7}}}},
      {"carriage returns dropped, no final line feed",
       "public_key=" + kKeyA + "\r\nrx_bytes=3\r\ntx_bytes=4",
       {{kKeyA, {0, 3, 4}}}},
      {"counters before any peer belong to none", "rx_bytes=99\npublic_key=" + kKeyA + "\n", {{kKeyA, {}}}},
      {"values that are not numbers, out of range, signed",
       "public_key=" + kKeyA +
           "\nrx_bytes=12abc\ntx_bytes=99999999999999999999\nlast_handshake_time_sec=-5\n" + "public_key=" +
           kKeyB + "\nrx_bytes=-99999999999999999999\ntx_bytes=+8\nlast_handshake_time_sec=\n",
       {{kKeyA, {-5, 0, INT64_MAX}}, {kKeyB, {0, INT64_MIN, 8}}}},
      {"a line without = is skipped",
       "public_key=" + kKeyA + "\ngarbage\nrx_bytes=1\n",
       {{kKeyA, {0, 1, 0}}}},
      {"a repeated key starts the entry afresh",
       "public_key=" + kKeyA + "\nrx_bytes=1\npublic_key=" + kKeyA + "\n",
       {{kKeyA, {}}}},
      {"reading stops at a line over 64 KiB",
       "public_key=" + kKeyA + "\nrx_bytes=1\nx=" + std::string(70'000, 'x') + "\npublic_key=" + kKeyB + "\n",
       {{kKeyA, {0, 1, 0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpc(c.dump), c.want) << c.name;
}

// The state of a node that never connected, as the engine holds it.
StatusInput neverConnected() {
  StatusInput in;
  in.state = ConnState::disconnected;
  in.server = "https://coord.example";
  in.network = "oficina";
  in.name = "portatil";
  in.ip = "10.77.0.1";
  in.defaultServer = kBuiltInServer;
  in.now = Clock::TimePoint(1h);
  return in;
}

peerState& addPeer(std::map<uint32_t, peerState>& peers, uint32_t id, bool online, std::string hexKey = {}) {
  peerState& p = peers[id];
  p.info.ID = id;
  p.info.Name = fmt::format("par{}", id);
  p.info.OS = "windows";
  p.info.IP = fmt::format("10.77.0.{}", id);
  p.info.Online = online;
  p.hexKey = std::move(hexKey);
  return p;
}

const char* kNeverConnectedJson =
    R"({"state":"desconectado","server":"https://coord.example","network":"oficina","name":"portatil",)"
    R"("ip":"10.77.0.1","default_server":"https://)" KAVO_DEFAULT_SERVER R"(","online":0,"peers":[]})";

TEST(StatusReport, NeverConnectedGivesIdentityAndEmptyPeerList) {
  auto in = neverConnected();
  in.warning = "aviso";  // without a device it is not shown
  in.interface = "kavo0";
  EXPECT_EQ(json::encode(statusReport(in, {}, {})), kNeverConnectedJson);

  // A new engine reports just that.
  EngineRig rig;
  rig.writeConfig(EngineRig::unreachedConfig());
  ASSERT_TRUE(rig.make());
  EXPECT_EQ(json::encode(rig.engine().Status()), kNeverConnectedJson);
}

// The user reads each state in Spanish, exactly as the viewer and the status command expect it.
TEST(StatusReport, EachConnectionStateHasItsText) {
  struct Case {
    ConnState state;
    const char* text;
  } cases[] = {{ConnState::disconnected, "desconectado"},
               {ConnState::connecting, "conectando"},
               {ConnState::connected, "conectado"},
               {ConnState::error, "error"}};
  for (const auto& c : cases) {
    StatusInput in = neverConnected();
    in.state = c.state;
    EXPECT_EQ(statusReport(in, {}, {}).State, c.text);
  }
}

TEST(StatusReport, PeerRowsInIdOrderWithPathsAndCounters) {
  auto in = neverConnected();
  in.device = true;
  std::map<uint32_t, peerState> peers;
  addPeer(peers, 10, false, kKeyB).direct = *net::AddrPort::parse("192.168.1.10:4000");  // offline: path "-"
  auto& direct = addPeer(peers, 2, true, kKeyA);
  direct.direct = *net::AddrPort::parse("192.168.1.2:41641");
  direct.rtt = 1'999'999ns;
  auto& relayed = addPeer(peers, 7, true);
  relayed.info.Network = "otra";
  relayed.info.Support = true;
  relayed.info.Web = "http://10.77.0.7/";
  auto counters =
      parseIpc("public_key=" + kKeyA + "\nlast_handshake_time_sec=1700000000\nrx_bytes=100\ntx_bytes=200\n");

  auto st = statusReport(in, peers, counters);
  ASSERT_EQ(st.Peers.size(), 3u);
  EXPECT_EQ(st.Online, 2);
  EXPECT_EQ(
      json::encode(st.Peers[0]),
      R"({"id":2,"name":"par2","os":"windows","ip":"10.77.0.2","online":true,"path":"directo",)"
      R"("endpoint":"192.168.1.2:41641","rtt_ms":1,"last_handshake":1700000000,"rx_bytes":100,"tx_bytes":200})");
  EXPECT_EQ(
      json::encode(st.Peers[1]),
      R"({"id":7,"name":"par7","os":"windows","ip":"10.77.0.7","online":true,"path":"relay","rtt_ms":0,)"
      R"("last_handshake":0,"rx_bytes":0,"tx_bytes":0,"network":"otra","support":true,"web":"http://10.77.0.7/"})");
  EXPECT_EQ(st.Peers[2].ID, 10u);
  EXPECT_EQ(st.Peers[2].Path, "-");
  EXPECT_EQ(st.Peers[2].Endpoint, "");
}

TEST(StatusReport, TransportWarningAndInfo) {
  const auto ep = *net::AddrPort::parse("203.0.113.5:40000");
  struct Case {
    const char* name;
    bool device;
    bool tunnelUp;
    std::optional<Clock::Duration> ackAge;  // none: no public endpoint seen
    std::string warn, tcpErr;
    std::string wantTransport, wantWarning, wantInfo;
  } cases[] = {
      {"tunnel up hides the warning", true, true, 1s, "w", "", "https", "", kHttpsInfo},
      {"fresh acknowledgement", true, false, 24s, "", "", "udp", "", ""},
      {"acknowledgement 25 s old", true, false, 25s, "", "", "", "", ""},
      {"no public endpoint", true, false, std::nullopt, "", "", "", "", ""},
      {"warning and tunnel error", true, false, std::nullopt, "Sin UDP.", "túnel HTTPS cerrado: EOF", "",
       "Sin UDP. Respaldo HTTPS: túnel HTTPS cerrado: EOF", ""},
      {"tunnel error alone shows nothing", true, false, std::nullopt, "", "fallo", "", "", ""},
      {"no device: nothing of it", false, true, 1s, "w", "e", "", "", ""},
  };
  for (const auto& c : cases) {
    auto in = neverConnected();
    in.device = c.device;
    in.interface = "kavo0";
    in.tunnelUp = c.tunnelUp;
    in.tunnelErr = c.tcpErr;
    in.warning = c.warn;
    if (c.ackAge) {
      in.publicEP = ep;
      in.ackAt = in.now - *c.ackAge;
    }
    auto st = statusReport(in, {}, {});
    EXPECT_EQ(st.Transport, c.wantTransport) << c.name;
    EXPECT_EQ(st.Warning, c.wantWarning) << c.name;
    EXPECT_EQ(st.Info, c.wantInfo) << c.name;
    EXPECT_EQ(st.PublicEP, c.ackAge ? "203.0.113.5:40000" : "") << c.name;
    EXPECT_EQ(st.Interface, c.device ? "kavo0" : "") << c.name;
  }
}

TEST(StatusReport, BroadcastCountsWhileThereIsADevice) {
  auto in = neverConnected();
  in.broadcasts = {.sent = 4, .received = 9, .dropped = 1};
  EXPECT_EQ(json::encode(statusReport(in, {}, {})), kNeverConnectedJson) << "no device, no counts";
  in.device = true;
  const std::string got = json::encode(statusReport(in, {}, {}));
  EXPECT_NE(
      got.find(R"("online":0,"broadcast_sent":4,"broadcast_received":9,"broadcast_dropped":1,"peers":[])"),
      std::string::npos)
      << got;
}

// A connected engine reports each peer of its table with the device's counters, read without the
// state lock; a dump that fails leaves them at zero and the rest of the report as it was.
TEST(EngineStatus, CountersComeFromTheDeviceDump) {
  testing::JoinedNode node;
  ASSERT_TRUE(node.coord.ok());
  const std::string key = randomKey();
  auto m = node.coord.netMap();
  proto::Peer p;
  p.ID = 3;
  p.PubKey = key;
  p.IP = "10.77.0.3";
  p.Online = true;
  m.Peers = {p};
  node.coord.setNetMap(m);
  ASSERT_TRUE(node.make());
  node.connectOk();
  auto dev = node.rig.device(0);
  ASSERT_TRUE(dev);
  dev->setDump("public_key=" + *b64ToHex(key) +
               "\nlast_handshake_time_sec=1700000000\nrx_bytes=5\ntx_bytes=6\n");

  auto st = node.e().Status();
  EXPECT_EQ(st.Interface, "kavo0");
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].LastHandshake, 1700000000);
  EXPECT_EQ(st.Peers[0].RxBytes, 5);
  EXPECT_EQ(st.Peers[0].TxBytes, 6);

  dev->failIpcGet(Error("cerrado"));
  st = node.e().Status();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].LastHandshake, 0);
  EXPECT_EQ(st.Peers[0].RxBytes, 0);
  EXPECT_EQ(st.Peers[0].TxBytes, 0);
  EXPECT_EQ(st.Interface, "kavo0");
  EXPECT_EQ(st.State, "conectado");
}

}  // namespace
}  // namespace kavo::client
