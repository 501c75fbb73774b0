#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/log_capture.h"
#include "client/muxbind.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "net/http_server.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
using testing::eventually;
using testing::FakeCoord;

// The server's side of an upgraded connection, read as frames.
class connReader final : public Reader {
 public:
  explicit connReader(net::UpgradedConn& conn) : conn_(conn) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return conn_.readSome(buf); }

 private:
  net::UpgradedConn& conn_;
};

Bytes frame(ByteView payload) {
  Bytes f(2 + payload.size());
  storeU16(f.data(), uint16_t(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

bool sameBytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// True once the client has closed its end of `conn` (a keep-alive registration or two on their
// way may come first).
bool closedByClient(net::UpgradedConn& conn) {
  Bytes buf(64);
  int reads = 0;
  while (conn.readSome(buf) && ++reads < 100) {
  }
  return reads < 100;
}

FakeCoord::Answer refusal(int status, std::string body) {
  return {status, std::move(body)};
}

// A node connected to a stand-in server that never acknowledges over UDP unless the test says so
// and answers the upgrade to the tunnel as the test says, on a stepping clock. Its device is a
// TransportDevice: the test sends relayed datagrams through the transport and reads what the
// tunnel delivers.
class FallbackTest : public ::testing::Test {
 protected:
  // Short, so that a stalled tunnel is given up quickly; loopback writes never come near it.
  static constexpr std::chrono::milliseconds kWriteTimeout{1'000};
  static constexpr auto kKeepaliveEvery = 15s;  // the registration repeated over the tunnel

  void SetUp() override {
    node.coord.stampRelay(&node.clock);
    auto makeDevice = [this](std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind) {
      device = std::make_shared<testing::TransportDevice>(std::move(tun), std::move(bind));
      return std::shared_ptr<wgDevice>(device);
    };
    ASSERT_TRUE(node.make({.createDevice = makeDevice, .tunnelWriteTimeout = kWriteTimeout}));
    ASSERT_NO_FATAL_FAILURE(node.connectOk());
    connAt = node.clock.now();
  }

  // Moves the clock by `d` and waits until the main loop, and the tunnel's keep-alive when its
  // time has come, sleep again.
  [[nodiscard]] bool step(Clock::Duration d = 1s) {
    const int before = node.clock.sleeps();
    int woken = 1;
    if (upAt) {
      const auto now = node.clock.now();
      woken += (now + d - *upAt) / kKeepaliveEvery > (now - *upAt) / kKeepaliveEvery;
    }
    node.clock.advance(d);
    return node.clock.waitForSleeps(before + woken);
  }
  // True once `n` attempts have ended with a failure.
  [[nodiscard]] bool failed(uint64_t n) {
    return eventually([&] { return node.e().Counters().tunnelFailures == n; });
  }
  std::string transport() { return node.e().Status().Transport; }
  // The tunnel has gone down after being up: relayed traffic is back on UDP.
  [[nodiscard]] bool sessionEnded() {
    if (!eventually([&] { return transport() != "https"; })) return false;
    upAt.reset();
    return true;
  }
  // When each upgrade request arrived, counted from connecting.
  std::vector<Clock::Duration> attemptTimes() {
    std::vector<Clock::Duration> at;
    for (const auto& r : node.coord.relayRequests()) at.push_back(r.at - connAt);
    return at;
  }
  // The log lines of the tunnel's failures.
  std::vector<std::string> failureLines() {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.starts_with("respaldo HTTPS")) out.push_back(line);
    return out;
  }
  // The server accepts the upgrade; the clock moves by `d` to the decision that starts the
  // attempt. Returns the server's end once the tunnel carries the traffic and its keep-alive waits.
  std::unique_ptr<net::UpgradedConn> bringUp(Clock::Duration d) {
    node.coord.setAnswer("/api/relay", std::nullopt);
    node.coord.acceptRelay(true);
    EXPECT_TRUE(step(d));
    auto conn = node.coord.relayConn();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(eventually([&] { return transport() == "https"; }));
    EXPECT_TRUE(node.clock.waitForSleepers(2));  // the main loop and the keep-alive
    upAt = node.clock.now();
    return conn;
  }
  // The server acknowledges a registration over UDP now. Each acknowledgement names another
  // public port, so that the test sees when the engine has taken it in.
  void ackOverUdp() {
    const net::AddrPort seen(net::Addr::v4(203, 0, 113, 5), uint16_t(40000 + acks++));
    ASSERT_TRUE(node.coord.sendUdp(proto::BuildRegAck(seen), {net::Addr::v4(127, 0, 0, 1), device->port()}));
    ASSERT_TRUE(eventually([&] { return node.e().Status().PublicEP == seen.toString(); }));
  }
  // A relayed datagram sent now reaches the server over UDP, as a forward message.
  void expectRelayedOverUdp() {
    const Bytes datagram = {4, 0, 0, 0, 7};
    ASSERT_TRUE(device->send(datagram, relayEP(5)));
    for (;;) {
      auto got = node.coord.receiveUdp(2s);
      ASSERT_TRUE(got) << "no forward message over UDP";
      if (got->size() < 2 || (*got)[1] != proto::kKindForward) continue;  // a registration
      auto fwd = proto::ParseForward(*got);
      ASSERT_TRUE(fwd);
      EXPECT_EQ(fwd->dst, 5u);
      EXPECT_TRUE(sameBytes(fwd->payload, datagram));
      return;
    }
  }
  std::string udpWarning() {
    return fmt::format(
        "El servidor no responde por UDP (puerto {}): revisa el cortafuegos del servidor y de este equipo. "
        "Mientras tanto no hay conexión con los demás equipos.",
        node.coord.udpAddr().port());
  }

  LogCapture logs;  // made first: engine threads log until the node is gone
  testing::JoinedNode node;
  std::shared_ptr<testing::TransportDevice> device;
  Clock::TimePoint connAt{};
  std::optional<Clock::TimePoint> upAt;  // when the tunnel came up and its keep-alive began
  int acks = 0;
};

TEST_F(FallbackTest, ADecisionToStartMakesOneUpgradeRequest) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(step());
  EXPECT_EQ(node.coord.relayCount(), 0) << "too early after connecting";
  ASSERT_TRUE(step());
  ASSERT_TRUE(failed(1));  // the stand-in server does not know the path
  EXPECT_EQ(attemptTimes(), (std::vector<Clock::Duration>{7s}));
  EXPECT_EQ(node.e().Counters().tunnelStarts, 1u);
}

// What a refusal of the upgrade tells the user: the server's own error text or the status line,
// never a body that is not an error of the server's; a 401 is the end of the membership.
TEST_F(FallbackTest, ARefusalShowsTheServersErrorOrTheStatusLineNeverTheBody) {
  const std::string page = "<html><body><h1>Welcome to nginx!</h1></body></html>";
  struct Case {
    const char* name;
    FakeCoord::Answer answer;
    std::string want;
  } cases[] = {
      {"server's error", refusal(403, R"({"error":"túnel no permitido"})"),
       "el servidor no acepta el túnel HTTPS: túnel no permitido"},
      {"a page", refusal(404, page), "el servidor no acepta el túnel HTTPS: 404 Not Found"},
      {"an empty error", refusal(500, R"({"error":""})"),
       "el servidor no acepta el túnel HTTPS: 500 Internal Server Error"},
      {"revoked", refusal(401, R"({"error":"token no válido"})"), kMembershipGone},
      // Answered as a plain page: something in front of the server did not pass the upgrade on.
      {"no upgrade", refusal(200, page),
       "el servidor no acepta el túnel HTTPS: 200 OK (un proxy delante del servidor no pasa la conexión: "
       "revisa que reenvíe las cabeceras Upgrade y Connection)"},
  };
  uint64_t attempts = 0;
  auto wait = 7s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.coord.setAnswer("/api/relay", c.answer);
    ASSERT_TRUE(step(wait));
    ASSERT_TRUE(failed(++attempts));
    EXPECT_EQ(failureLines().back(), "respaldo HTTPS: " + c.want);
    wait = 64s;  // past the wait after a failed attempt, however long it has grown
  }
  const auto req = node.coord.relayRequests().back().req;
  EXPECT_EQ(req.header("Upgrade"), "kavo-relay");
  EXPECT_NE(req.header("Connection").find("Upgrade"), std::string::npos);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + node.cfg.Token);
}

// A proxy in front of a stopped server answers everything with its own page: the status shows the
// status line, with no page in it and no advice about a firewall, which is not where the evidence
// points while the server's HTTPS fails as well.
TEST_F(FallbackTest, AProxysErrorPageForAStoppedServerShowsAsItsStatusLineOnly) {
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
  node.coord.setAnswer("/api/netmap", refusal(502, page));
  node.coord.setAnswer("/api/relay", refusal(502, page));
  ASSERT_TRUE(step(7s));
  ASSERT_TRUE(failed(1));
  ASSERT_TRUE(step(3s));
  ASSERT_TRUE(failed(2));
  ASSERT_TRUE(step(3s));  // 13 s: the server has been silent over UDP long enough for the warning

  const auto st = node.e().Status();
  EXPECT_EQ(st.Error, "502 Bad Gateway");
  EXPECT_EQ(st.Warning, fmt::format("El servidor no responde por UDP (puerto {}). Mientras tanto no hay "
                                    "conexión con los demás equipos. Respaldo HTTPS: el servidor no acepta "
                                    "el túnel HTTPS: 502 Bad Gateway",
                                    node.coord.udpAddr().port()));
  const std::string shown = json::encode(st);
  EXPECT_EQ(shown.find("html"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("nginx"), std::string::npos) << shown;

  // The server's HTTPS answers again while UDP stays silent: now a firewall is the likely cause.
  node.coord.setAnswer("/api/netmap", std::nullopt);
  ASSERT_TRUE(step(3s));
  ASSERT_TRUE(eventually([&] { return node.e().Status().Error.empty(); }));
  ASSERT_TRUE(step(1s));
  EXPECT_TRUE(node.e().Status().Warning.starts_with(udpWarning())) << node.e().Status().Warning;
}

TEST_F(FallbackTest, FailedAttemptsWaitLongerEachTimeUpTo64s) {
  node.coord.setAnswer("/api/relay", refusal(503, ""));
  ASSERT_TRUE(step(7s));
  uint64_t attempts = 1;
  for (auto wait : {2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(failed(attempts));
    ASSERT_TRUE(step(wait));  // the wait itself is not enough
    EXPECT_EQ(node.coord.relayCount(), int(attempts));
    ASSERT_TRUE(step());  // the next decision after it is
    ++attempts;
  }
  ASSERT_TRUE(failed(attempts));
  // Each attempt comes at the first decision after the wait since the one before ended.
  EXPECT_EQ(attemptTimes(), (std::vector<Clock::Duration>{7s, 10s, 15s, 24s, 41s, 74s, 139s, 204s}));
}

TEST_F(FallbackTest, SessionCarriesRegistrationsForwardsAndDeliveries) {
  node.coord.setAnswer("/api/relay", refusal(404, "un fallo anterior"));
  ASSERT_TRUE(step(7s));
  ASSERT_TRUE(failed(1));
  ASSERT_EQ(failureLines().size(), 1u);
  auto conn = bringUp(3s);  // the wait after the failure
  ASSERT_TRUE(conn);
  connReader reader(*conn);
  Bytes buf(proto::kMaxFramePayload);
  const auto registration = proto::BuildRegistration(*hexToken(node.cfg.Token));

  auto first = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(first);
  EXPECT_TRUE(sameBytes(*first, registration));
  EXPECT_EQ(logs.count("conectado por el respaldo HTTPS (el UDP no responde en esta red)"), 1);
  ASSERT_TRUE(step(6s));  // past the warning's 12 s: the tunnel's note takes its place
  const auto st = node.e().Status();
  EXPECT_EQ(st.Transport, "https");
  EXPECT_EQ(st.Info, kHttpsInfo);
  EXPECT_EQ(st.Warning, "");

  // Relayed sends now go through the tunnel.
  const Bytes datagram = {4, 0, 0, 0, 42};
  ASSERT_TRUE(device->send(datagram, relayEP(5)));
  auto fwdFrame = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(fwdFrame);
  auto fwd = proto::ParseForward(*fwdFrame);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->dst, 5u);
  EXPECT_TRUE(sameBytes(fwd->payload, datagram));

  // Only the last of these frames is a delivery worth passing on.
  const auto ack = proto::BuildRegAck(net::AddrPort(net::Addr::v4(203, 0, 113, 5), 443));
  for (const Bytes& payload : {Bytes{}, Bytes{199}, Bytes{199, 'f', 0, 0, 0, 8}, Bytes{1, 'f', 0, 0, 0, 8, 1},
                               Bytes(ack.begin(), ack.end()), Bytes{199, 'f', 0, 0, 0, 9, 0xBE, 0xEF}})
    ASSERT_TRUE(conn->send(frame(payload)));
  auto delivered = device->receiveTunnel();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->first, (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(delivered->second, "relay:9");

  // The registration is repeated every 15 s over the tunnel.
  ASSERT_TRUE(step(kKeepaliveEvery - 6s));
  auto again = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(again);
  EXPECT_TRUE(sameBytes(*again, registration));
}

TEST_F(FallbackTest, ClosesAfterMoreThan30sOfWorkingUdpWithoutA25sGap) {
  node.coord.setAnswer("/api/relay", refusal(404, "un fallo anterior"));
  ASSERT_TRUE(step(7s));
  ASSERT_TRUE(failed(1));
  auto conn = bringUp(3s);
  ASSERT_TRUE(conn);
  // An acknowledgement (or none), then the next decision a second later.
  auto tick = [&](bool ack) {
    if (ack) ackOverUdp();
    return step();
  };

  // UDP answers for 3 s, then falls silent until the last answer is 25 s old: the count starts
  // again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick(true));
  for (int i = 0; i < 26; ++i) ASSERT_TRUE(tick(false));
  ASSERT_EQ(transport(), "https");
  ASSERT_TRUE(tick(true));  // the stretch starts here
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(tick(true));
  EXPECT_EQ(transport(), "https") << "30 s is not more than 30 s";
  EXPECT_EQ(logs.count("el UDP funciona de nuevo: se cierra el respaldo HTTPS"), 0);

  ASSERT_TRUE(tick(true));
  ASSERT_TRUE(sessionEnded());
  EXPECT_EQ(logs.count("el UDP funciona de nuevo: se cierra el respaldo HTTPS"), 1);
  EXPECT_EQ(transport(), "udp");
  EXPECT_TRUE(closedByClient(*conn));
  ASSERT_NO_FATAL_FAILURE(expectRelayedOverUdp());
  EXPECT_EQ(failureLines().size(), 1u) << "a tunnel closed for working UDP is no failure";

  // The session cleared the earlier failure: once UDP is silent again, a new attempt waits for
  // its answer and the warning names no tunnel failure.
  node.coord.hold("/api/relay");
  ASSERT_TRUE(step(26s));
  ASSERT_TRUE(node.coord.waitHeld("/api/relay"));
  ASSERT_TRUE(step(4s));
  EXPECT_EQ(node.e().Status().Warning, udpWarning());
}

TEST_F(FallbackTest, ServerClosingEndsTheSessionWithAnErrorAndAShortWait) {
  node.coord.setAnswer("/api/relay", refusal(503, ""));
  ASSERT_TRUE(step(7s));
  uint64_t attempts = 1;
  for (auto wait : {2s, 4s, 8s}) {  // failures push the wait up to 16 s
    ASSERT_TRUE(failed(attempts++));
    ASSERT_TRUE(step(wait + 1s));
  }
  ASSERT_TRUE(failed(4));
  auto conn = bringUp(17s);
  ASSERT_TRUE(conn);
  ASSERT_EQ(attemptTimes().back(), 41s);
  node.coord.setAnswer("/api/relay", refusal(503, ""));
  conn->close();
  ASSERT_TRUE(failed(5));
  ASSERT_TRUE(sessionEnded());
  const auto lines = failureLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("respaldo HTTPS: túnel HTTPS cerrado: ")) << lines.back();
  ASSERT_NO_FATAL_FAILURE(expectRelayedOverUdp());

  ASSERT_TRUE(step(2s));
  EXPECT_EQ(node.coord.relayCount(), 5);
  EXPECT_NE(node.e().Status().Warning.find(" Respaldo HTTPS: túnel HTTPS cerrado: "), std::string::npos)
      << node.e().Status().Warning;
  ASSERT_TRUE(step());
  ASSERT_TRUE(failed(6));
  EXPECT_EQ(attemptTimes().back(), 44s) << "the session had been up: the short wait again";
}

TEST_F(FallbackTest, AWriteThatStallsEndsTheSessionAsAStreamFailure) {
  auto conn = bringUp(7s);
  ASSERT_TRUE(conn);
  // The server stops reading: relayed datagrams pile up until a write misses its deadline.
  const Bytes datagram(60'000, 4);
  Result<void> sent;
  for (int i = 0; i < 5000 && sent; ++i) sent = device->send(datagram, relayEP(5));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errorIs(sent.error(), net::errTimeout)) << sent.error().message();

  ASSERT_TRUE(failed(1));
  ASSERT_TRUE(sessionEnded());
  const auto lines = failureLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("respaldo HTTPS: túnel HTTPS cerrado: ")) << lines[0];
  EXPECT_NE(lines[0].find(net::errTimeout.message()), std::string::npos) << lines[0];
  ASSERT_NO_FATAL_FAILURE(expectRelayedOverUdp());
}

TEST_F(FallbackTest, DisconnectingEndsAnAttemptQuietly) {
  node.coord.hold("/api/relay", 2);
  ASSERT_TRUE(step(7s));
  ASSERT_TRUE(node.coord.waitHeld("/api/relay"));
  node.e().Close();  // while the upgrade request waits for its answer

  // The attempt ends with the connection, not at its request's 10 s limit: the next connection's
  // own attempt (which waits for the old one to end) starts soon after its 6 s.
  ASSERT_NO_FATAL_FAILURE(node.connectOk());
  ASSERT_TRUE(step(7s));
  const auto begin = std::chrono::steady_clock::now();
  while (node.coord.relayCount() < 2 && std::chrono::steady_clock::now() - begin < 5s) ASSERT_TRUE(step());
  ASSERT_EQ(node.coord.relayCount(), 2);
  EXPECT_EQ(node.e().Counters().tunnelFailures, 0u);
  EXPECT_EQ(failureLines(), std::vector<std::string>{});
}

TEST_F(FallbackTest, DisconnectingEndsAnUpSessionQuietly) {
  auto conn = bringUp(7s);
  ASSERT_TRUE(conn);
  node.e().Close();
  EXPECT_TRUE(closedByClient(*conn));
  node.rig.enginePtr().reset();  // waits for the attempt's thread
  EXPECT_EQ(failureLines(), std::vector<std::string>{});
}

// The attempt takes the transport when it begins. A disconnect clears it before it stops the main
// loop, so a decision in between starts an attempt without one: a moment no outside call can aim
// at, hence the direct call on an engine that is not connected.
TEST(FallbackAttempt, WithoutATransportTheAttemptFails) {
  LogCapture logs;
  FakeCoord coord;
  kavo::testing::FakeClock clock;
  testing::EngineRig rig;
  rig.writeConfig(testing::EngineRig::joinedConfig(coord));
  ASSERT_TRUE(rig.make({.clock = &clock}));
  Engine& e = rig.engine();
  std::stop_source loop;
  engineTesting::manageTCP(e, loop.get_token());
  auto fallback = [&] {
    std::lock_guard lock(engineTesting::mu(e));
    return engineTesting::fallback(e);
  };
  ASSERT_TRUE(eventually([&] { return !fallback().running(); }));
  EXPECT_EQ(fallback().err(), "sin conexión");
  EXPECT_EQ(logs.count("respaldo HTTPS: sin conexión"), 1);
  EXPECT_EQ(coord.relayCount(), 0);
}

}  // namespace
}  // namespace kavo::client
