#include "client/status.h"

#include <gtest/gtest.h>

#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::RecordingDevice;
using T = engineTesting;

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

// An engine that never connected, whose state the tests set directly.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.writeConfig(EngineRig::unreachedConfig());
    ASSERT_TRUE(rig.make({.clock = &clock}));
    e = &rig.engine();
  }

  // Gives the engine a device whose dump is `dump`.
  std::shared_ptr<RecordingDevice> attachDevice(std::string dump = {}) {
    auto dev = std::make_shared<RecordingDevice>();
    dev->setDump(std::move(dump));
    T::dev(*e) = dev;
    T::actualIf(*e) = "kavo0";
    return dev;
  }

  peerState& addPeer(uint32_t id, bool online, std::string hexKey = {}) {
    peerState& p = T::peers(*e)[id];
    p.info.ID = id;
    p.info.Name = fmt::format("par{}", id);
    p.info.OS = "windows";
    p.info.IP = fmt::format("10.77.0.{}", id);
    p.info.Online = online;
    p.hexKey = std::move(hexKey);
    return p;
  }

  void TearDown() override { T::dev(*e).reset(); }

  kavo::testing::FakeClock clock;
  EngineRig rig;
  Engine* e = nullptr;
};

TEST_F(StatusTest, NeverConnectedGivesIdentityAndEmptyPeerList) {
  T::warn(*e) = "aviso";  // without a device it is not shown
  auto st = e->Status();
  EXPECT_EQ(
      json::encode(st),
      R"({"state":"desconectado","server":"https://coord.example","network":"oficina","name":"portatil",)"
      R"("ip":"10.77.0.1","online":0,"peers":[]})");
}

TEST_F(StatusTest, PeerRowsInIdOrderWithPathsAndCounters) {
  attachDevice("public_key=" + kKeyA + "\nlast_handshake_time_sec=1700000000\nrx_bytes=100\ntx_bytes=200\n");
  addPeer(10, false, kKeyB).direct = *net::AddrPort::parse("192.168.1.10:4000");  // offline: path "-"
  auto& direct = addPeer(2, true, kKeyA);
  direct.direct = *net::AddrPort::parse("192.168.1.2:41641");
  direct.rtt = 1'999'999ns;
  auto& relayed = addPeer(7, true);
  relayed.info.Network = "otra";
  relayed.info.Support = true;
  relayed.info.Web = "http://10.77.0.7/";

  auto st = e->Status();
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

TEST_F(StatusTest, FailedDumpLeavesCountersAtZero) {
  attachDevice("public_key=" + kKeyA + "\nrx_bytes=5\n");
  addPeer(3, true, kKeyA);
  struct failingDump final : wgDevice {
    Result<void> IpcSet(std::string_view) override { return ok(); }
    Result<std::string> IpcGet() override { return Error("cerrado"); }
    Result<void> Up() override { return ok(); }
    Result<void> Close() override { return ok(); }
  };
  T::dev(*e) = std::make_shared<failingDump>();
  auto st = e->Status();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].RxBytes, 0);
  EXPECT_EQ(st.Interface, "kavo0");
}

// The fallback's state after an attempt that failed with `err` (none when empty) and then, with
// `up`, an attempt whose tunnel is up (which clears the failure).
FallbackDecision fallbackAfter(const std::string& err, bool up) {
  FallbackDecision f;
  Clock::TimePoint t{};
  t += 1h;
  if (!err.empty()) {
    EXPECT_TRUE(f.decide(t, {}, std::nullopt).start);
    f.attemptEnded(t, err);
  }
  if (up) {
    t += 1min;
    EXPECT_TRUE(f.decide(t, {}, std::nullopt).start);
    f.sessionUp();
  }
  return f;
}

TEST_F(StatusTest, TransportWarningAndInfo) {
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
    T::dev(*e) = nullptr;
    if (c.device) attachDevice();
    T::fallback(*e) = fallbackAfter(c.tcpErr, c.tunnelUp);
    T::warn(*e) = c.warn;
    T::publicEP(*e) = c.ackAge ? ep : net::AddrPort();
    T::regAt(*e) = clock.now() - c.ackAge.value_or(0s);
    auto st = e->Status();
    EXPECT_EQ(st.Transport, c.wantTransport) << c.name;
    EXPECT_EQ(st.Warning, c.wantWarning) << c.name;
    EXPECT_EQ(st.Info, c.wantInfo) << c.name;
    EXPECT_EQ(st.PublicEP, c.ackAge ? "203.0.113.5:40000" : "") << c.name;
    EXPECT_EQ(st.Interface, c.device ? "kavo0" : "") << c.name;
  }
}

}  // namespace
}  // namespace kavo::client
