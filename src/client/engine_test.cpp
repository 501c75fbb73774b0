#include "client/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/platform.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "net/ifaces.h"
#include "os/shell.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineRig;
using testing::eventually;
using testing::FakeCoord;
using testing::JoinedNode;
using testing::randomKey;
using testing::SteppingClock;
using T = engineTesting;

// A clock whose short waits return at once (interface setup retries without waiting), while the
// retry's wait lasts until it is stopped, so that a failed Start makes one attempt only.
class OneAttemptClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::hours(1000)); }
  bool sleepFor(Duration d, std::stop_token stop) override {
    if (d < EngineOptions{}.retryEvery) return true;
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, stop, [] { return false; });
    return false;
  }
};

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.starts_with(prefix);
}

TEST(NewEngine, FillsInKeyAndNameAndSaves) {
  EngineRig rig;
  ASSERT_TRUE(rig.make());
  auto saved = rig.savedConfig();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(pubFromPriv(saved->PrivateKey)) << saved->PrivateKey;
  EXPECT_EQ(saved->Name, "equipo-de-pruebas");
  EXPECT_EQ(rig.engine().Status().State, "desconectado");

  // What is there already stays.
  EngineRig again;
  Config cfg;
  cfg.PrivateKey = saved->PrivateKey;
  cfg.Name = "mio";
  again.writeConfig(cfg);
  ASSERT_TRUE(again.make());
  EXPECT_EQ(again.savedConfig()->PrivateKey, cfg.PrivateKey);
  EXPECT_EQ(again.savedConfig()->Name, "mio");
}

TEST(NewEngine, ConfigurationErrors) {
  // A file that is not exactly one object is damaged: no new key may be written over it.
  for (const char* damaged : {"{roto", "null", "[]", R"({"name": "a"} {"name": "b"})", "{} x"}) {
    EngineRig rig;
    fs::create_directories(rig.dir());
    const fs::path file = fs::path(rig.dir()) / "config.json";
    std::ofstream(file) << damaged;
    auto r = rig.make();
    ASSERT_FALSE(r) << damaged;
    EXPECT_TRUE(startsWith(r.error().message(), "configuración: ")) << r.error().message();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
  {
    EngineRig rig;
    // The temporary file of the save cannot be written: a folder stands in its place.
    fs::create_directories(fs::path(rig.dir()) / "config.json.tmp");
    auto r = rig.make();
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(
        r.error().message(),
        fmt::format("no se puede guardar {} (¿ejecutas como administrador?): ", configPath(rig.dir()))))
        << r.error().message();
  }
}

class EngineTest : public ::testing::Test, protected JoinedNode {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coord.ok());
    auto r = make();
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(EngineTest, ApiExchanges) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<FakeCoord::Answer> answer;
    std::string token;
    std::string wantError;  // empty: success
    int wantCode;
  } cases[] = {
      {"success", "/api/netmap", std::nullopt, "abc", "", 0},
      {"refusal with a message", "/api/netmap",
       FakeCoord::Answer{403, R"({"error":"contraseña incorrecta"})"}, "", "contraseña incorrecta", 403},
      {"refusal without a message", "/api/netmap", FakeCoord::Answer{500, R"({"error":""})"}, "",
       "500 Internal Server Error", 500},
      {"refusal that is not JSON", "/api/nada", std::nullopt, "", "404 Not Found", 404},
      {"answer that does not decode", "/api/netmap", FakeCoord::Answer{200, R"({"udp_port":"x"})"}, "", "?",
       0},
  };
  for (const auto& c : cases) {
    coord.setAnswer(c.path, c.answer);
    proto::NetMap map;
    auto r = e().api<noRecord, proto::NetMap>("GET", c.path, c.token, nullptr, &map);
    coord.setAnswer(c.path, std::nullopt);
    auto req = coord.requests().back();
    EXPECT_EQ(req.contentType, "application/json") << c.name;
    EXPECT_EQ(req.authorization, c.token.empty() ? "" : "Bearer " + c.token) << c.name;
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(map.Network, "oficina") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.wantError != "?") {
      EXPECT_EQ(r.error().message(), c.wantError) << c.name;
    }
    const auto* api = errorAs<proto::apiErr>(r.error());
    EXPECT_EQ(api ? api->code : 0, c.wantCode) << c.name;
  }

  // A record goes as the JSON body.
  proto::EndpointsRequest body{{"192.168.1.20:5000"}};
  ASSERT_TRUE((e().api<proto::EndpointsRequest, noRecord>("POST", "/api/endpoints", "t", &body, nullptr)));
  EXPECT_EQ(coord.requests().back().body, R"({"local_endpoints":["192.168.1.20:5000"]})");
}

TEST(EngineApi, UnreachableServer) {
  JoinedNode node;
  {
    FakeCoord gone;
    node.cfg.Server = gone.url();
  }  // its port is closed now
  ASSERT_TRUE(node.make());
  auto r = node.e().api<noRecord, noRecord>("GET", "/api/netmap", "", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), "no se puede contactar con el servidor: "))
      << r.error().message();
}

TEST(EngineConnect, FailuresReleaseWhatTheyMadeAndShowTheError) {
  const std::string tunHint = kWindows ? " y wintun.dll junto a kavo.exe" : "";
  auto setMap = [](JoinedNode& n, auto change) {
    auto m = n.coord.netMap();
    change(m);
    n.coord.setNetMap(m);
  };
  struct Case {
    const char* name;
    std::function<void(JoinedNode&)> arrange;
    std::string want;  // the whole message, or its beginning when it ends in ": "
  } cases[] = {
      {"membership revoked",
       [](JoinedNode& n) {
         n.coord.setAnswer("/api/netmap", FakeCoord::Answer{401, R"({"error":"x"})"});
       },
       kMembershipGone},
      {"map refused otherwise",
       [](JoinedNode& n) {
         n.coord.setAnswer("/api/netmap", FakeCoord::Answer{503, "{}"});
       },
       "503 Service Unavailable"},
      {"server UDP port out of range",
       [](JoinedNode& n) {
         n.coord.setAnswer("/api/netmap", FakeCoord::Answer{200, R"({"udp_port":70000})"});
       },
       "resolviendo el servidor: "},
      {"token not hex", [](JoinedNode& n) { n.cfg.Token = "zz"; }, "token no válido"},
      {"token of 15 bytes", [](JoinedNode& n) { n.cfg.Token = std::string(30, 'a'); }, "token no válido"},
      {"network key not Base64",
       [&](JoinedNode& n) { setMap(n, [](proto::NetMap& m) { m.DiscoKey = "%%"; }); },
       "clave de red no válida"},
      {"virtual address", [](JoinedNode& n) { n.cfg.IP = "10.77.0"; }, "IP virtual no válida"},
      {"prefix", [&](JoinedNode& n) { setMap(n, [](proto::NetMap& m) { m.Prefix = "10.77.0.0/33"; }); },
       "prefijo no válido"},
      {"TUN device", [](JoinedNode& n) { n.rig.failTun(Error("acceso denegado")); },
       "no se pudo crear la interfaz virtual (¿permisos de administrador" + tunHint + "?): acceso denegado"},
      {"interface setup",
       [](JoinedNode& n) {
         n.rig.shell.setDefault([](auto&) { return os::FakeShellRunner::exited(1, "no"); });
       },
       "configurando kavo0: "},
      {"private key", [](JoinedNode& n) { n.cfg.PrivateKey = "AAAA"; }, "wireguard: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinedNode node;
    c.arrange(node);
    OneAttemptClock clock;
    ASSERT_TRUE(node.make({.clock = &clock}));
    node.e().Start();
    ASSERT_TRUE(eventually([&] { return node.e().Status().State == "error"; }));
    auto st = node.e().Status();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(startsWith(st.Error, c.want)) << st.Error;
    } else {
      EXPECT_EQ(st.Error, c.want);
    }
    EXPECT_EQ(st.Interface, "");
    EXPECT_FALSE(testing::connected(node.e()));
    for (int i = 0; i < node.rig.tunsMade(); ++i) EXPECT_TRUE(node.rig.tun(i)->closed.load()) << "TUN " << i;
    if (auto dev = node.rig.device(0)) {
      EXPECT_TRUE(dev->closed());
    }
  }
}

TEST(EngineConnect, ServerGivenAsIpv6LiteralHasNoIpv4UdpAddress) {
  FakeCoord v6("::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  JoinedNode node;
  node.cfg.Server = v6.url();
  ASSERT_TRUE(node.make());
  node.e().Start();
  ASSERT_TRUE(eventually([&] { return node.e().Status().State == "error"; }));
  EXPECT_TRUE(startsWith(node.e().Status().Error, "resolviendo el servidor: ")) << node.e().Status().Error;
  EXPECT_EQ(v6.count("/api/netmap"), 1);
}

TEST_F(EngineTest, ConnectBringsEverythingUpOnceAndDisconnectTakesItDown) {
  auto m = coord.netMap();
  proto::Peer peer;
  peer.ID = 2;
  peer.PubKey = randomKey();
  peer.IP = "10.77.0.2";
  peer.Online = true;
  m.Peers = {peer};
  coord.setNetMap(m);

  connectOk();
  auto st = e().Status();
  EXPECT_EQ(st.State, "conectado");
  EXPECT_EQ(st.Interface, "kavo0");
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].Path, "relay");

  auto dev = rig.device(0);
  ASSERT_TRUE(dev);
  auto batches = dev->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], fmt::format("private_key={}\nlisten_port=0\n", *b64ToHex(cfg.PrivateKey)));
  EXPECT_TRUE(batches[1].find("endpoint=relay:2\n") != std::string::npos) << batches[1];
  // The interface got the node's address inside the map's prefix.
  auto calls = rig.shell.calls();
  ASSERT_FALSE(calls.empty());
  const auto& first = calls.front().args;
  if (kWindows) {
    EXPECT_EQ(first[6], "address=10.77.0.1");
  } else {
    EXPECT_EQ(first, (std::vector<std::string>{"addr", "replace", "10.77.0.1/16", "broadcast",
                                               "10.77.255.255", "dev", "kavo0"}));
  }

  // Connecting again while connected touches nothing.
  ASSERT_TRUE(T::connect(e()));
  EXPECT_EQ(rig.tunsMade(), 1);
  EXPECT_EQ(dev->batches().size(), 2u);
  EXPECT_EQ(coord.count("/api/netmap"), 1);

  e().Close();
  st = e().Status();
  EXPECT_EQ(st.State, "desconectado");
  EXPECT_EQ(st.Interface, "");
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_TRUE(dev->closed());
  EXPECT_TRUE(rig.tun(0)->closed.load());
  EXPECT_FALSE(T::netmap(e()));

  // The loop has ended: time passing sends nothing any more.
  (void)registrations();
  clock.advance(5s);
  EXPECT_EQ(registrations(), 0);
  e().Close();  // a second disconnect does nothing
  EXPECT_EQ(e().Status().State, "desconectado");
}

TEST_F(EngineTest, ConnectForAnotherMembershipReplacesTheConnection) {
  connectOk();
  const std::string other(32, 'd');
  {
    std::lock_guard lock(T::mu(e()));
    T::cfg(e()).Token = other;
  }
  ASSERT_TRUE(T::connect(e()));
  EXPECT_TRUE(rig.device(0)->closed());
  ASSERT_TRUE(rig.device(1));
  EXPECT_FALSE(rig.device(1)->closed());
  EXPECT_EQ(coord.requests().back().path, "/api/netmap");
  EXPECT_EQ(coord.requests().back().authorization, "Bearer " + other);
}

TEST(EngineDisconnect, DoesNotWaitForAnEndpointReportInFlight) {
  JoinedNode node;
  EngineOptions options;
  options.interfaces = []() -> Result<std::vector<net::Interface>> {
    net::Interface eth{.name = "eth0", .up = true, .addrs = {*net::Prefix::parse("192.168.1.20/24")}};
    return std::vector<net::Interface>{eth};
  };
  ASSERT_TRUE(node.make(std::move(options)));
  node.connectOk();
  node.coord.hold("/api/endpoints");
  node.clock.advance(3s);  // the map poll, then the report
  ASSERT_TRUE(node.coord.waitHeld("/api/endpoints"));

  const auto begin = std::chrono::steady_clock::now();
  node.e().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the report's 10 s limit was waited out";
  EXPECT_EQ(node.e().Status().State, "desconectado");
}

TEST(EngineDisconnect, CutsARetryAttemptShortAndStartWorksAgain) {
  JoinedNode node;
  ASSERT_TRUE(node.make());
  node.coord.hold("/api/netmap");
  node.e().Start();
  ASSERT_TRUE(node.coord.waitHeld("/api/netmap"));

  const auto begin = std::chrono::steady_clock::now();
  node.e().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the attempt's 10 s limit was waited out";
  EXPECT_EQ(node.e().Status().State, "desconectado") << "a cut attempt is no failure";
  node.clock.advance(15s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node.coord.count("/api/netmap"), 1) << "no attempt after the close";

  node.coord.release("/api/netmap");
  node.e().Start();
  ASSERT_TRUE(eventually([&] { return node.e().Status().State == "conectado"; }));
}

TEST_F(EngineTest, DisconnectKeepsAnErrorState) {
  connectOk();
  coord.setAnswer("/api/netmap", FakeCoord::Answer{401, "{}"});  // the next poll puts the engine in error
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.step(1s));
  ASSERT_EQ(e().Status().State, "error");
  e().Close();
  auto st = e().Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, kMembershipGone);
  EXPECT_EQ(st.Interface, "");
}

TEST_F(EngineTest, RegistrationsEverySecondUntilAnsweredThenEveryTenSeconds) {
  connectOk();
  const std::string warning = fmt::format(
      "El servidor no responde por UDP (puerto {}): revisa el cortafuegos del servidor y de este equipo. "
      "Mientras "
      "tanto no hay conexión con los demás equipos.",
      coord.udpAddr().port());
  // The warning as the registration sets it; the fallback tunnel's failures (it tries from 6 s on,
  // and the stand-in server refuses it) follow it in the report.
  auto warn = [&] {
    auto w = e().Status().Warning;
    return w.substr(0, w.find(" Respaldo HTTPS: "));
  };
  std::vector<int> sentAt;
  for (int tick = 1; tick <= 45; ++tick) {
    ASSERT_TRUE(clock.step(1s)) << tick;
    net::AddrPort from;
    if (registrations(&from) > 0) sentAt.push_back(tick);
    if (tick == 12) {
      EXPECT_EQ(warn(), "") << "not yet 12 s past connecting";
    }
    if (tick == 13) {
      EXPECT_EQ(warn(), warning);
      // The server acknowledges this registration.
      ASSERT_TRUE(coord.sendUdp(proto::BuildRegAck(*net::AddrPort::parse("203.0.113.7:40000")), from));
      ASSERT_TRUE(eventually([&] { return e().Status().PublicEP == "203.0.113.7:40000"; }));
      EXPECT_EQ(warn(), "");
    }
  }
  // Once answered (at 13), every 10 s as a keepalive; 30 s without another answer make the
  // registration stale, and it goes out every second again.
  EXPECT_EQ(sentAt, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 23, 33, 43, 44, 45}));
  EXPECT_EQ(warn(), warning) << "stale for more than 12 s again";
}

TEST_F(EngineTest, MapPollEveryThreeSecondsAndItsFailures) {
  connectOk();
  auto status = [&] { return e().Status(); };
  auto tick3 = [&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.step(1s));
  };
  tick3();
  EXPECT_EQ(coord.count("/api/netmap"), 2);

  coord.setAnswer("/api/netmap", FakeCoord::Answer{502, "{}"});
  tick3();
  EXPECT_EQ(status().State, "conectado");
  EXPECT_EQ(status().Error, "502 Bad Gateway");

  coord.setAnswer("/api/netmap", FakeCoord::Answer{401, "{}"});
  tick3();
  EXPECT_EQ(status().State, "error");
  EXPECT_EQ(status().Error, kMembershipGone);
  EXPECT_EQ(status().Interface, "kavo0") << "a revoked membership does not disconnect";

  coord.setAnswer("/api/netmap", std::nullopt);
  tick3();
  EXPECT_EQ(status().State, "conectado");
  EXPECT_EQ(status().Error, "");
  EXPECT_EQ(coord.count("/api/netmap"), 5);
}

TEST_F(EngineTest, NewAddressFromTheServerReconnectsOnce) {
  connectOk();
  auto m = coord.netMap();
  m.Self.IP = "10.77.0.9";
  coord.setNetMap(m);
  for (int i = 0; i < 3; ++i) clock.advance(1s), std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(eventually([&] { return rig.tunsMade() == 2 && testing::connected(e()); }));
  EXPECT_EQ(e().Status().IP, "10.77.0.9");
  EXPECT_EQ(rig.savedConfig()->IP, "10.77.0.9");
  ASSERT_TRUE(clock.waitForSleeps(1));
  for (int i = 0; i < 6; ++i) clock.advance(1s), std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.tunsMade(), 2);
  bool newAddress = false;
  for (const auto& c : rig.shell.calls())
    for (const auto& a : c.args) newAddress |= a.find("10.77.0.9") != std::string::npos;
  EXPECT_TRUE(newAddress);
}

TEST(EngineStart, NotJoinedStartsNothing) {
  JoinedNode node;
  node.cfg.Token.clear();
  ASSERT_TRUE(node.make());
  node.e().Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(node.e().Status().State, "desconectado");
  EXPECT_EQ(node.coord.requests().size(), 0u);
}

TEST(EngineStart, RetriesEveryFifteenSecondsWhileJoined) {
  JoinedNode node;
  node.coord.setAnswer("/api/netmap", FakeCoord::Answer{500, "{}"});
  ASSERT_TRUE(node.make());
  node.e().Start();
  ASSERT_TRUE(node.clock.waitForSleeps(1));  // first attempt failed, waiting
  EXPECT_EQ(node.e().Status().State, "error");
  EXPECT_EQ(node.e().Status().Error, "500 Internal Server Error");
  EXPECT_EQ(node.coord.count("/api/netmap"), 1);

  node.clock.advance(14s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node.coord.count("/api/netmap"), 1);
  ASSERT_TRUE(node.clock.step(1s));
  EXPECT_EQ(node.coord.count("/api/netmap"), 2);

  // Success ends the retries.
  node.coord.setAnswer("/api/netmap", std::nullopt);
  ASSERT_TRUE(node.clock.step(15s));  // the loop of the new connection sleeps
  EXPECT_EQ(node.e().Status().State, "conectado");
  EXPECT_EQ(node.coord.count("/api/netmap"), 3);
}

TEST(EngineStart, LeavingStopsTheRetry) {
  JoinedNode node;
  {
    FakeCoord gone;
    node.cfg.Server = gone.url();
  }
  ASSERT_TRUE(node.make());
  node.e().Start();
  ASSERT_TRUE(node.clock.waitForSleeps(1));
  auto st = node.e().Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_TRUE(startsWith(st.Error, "no se puede contactar con el servidor: ")) << st.Error;

  ASSERT_TRUE(node.e().Leave());
  EXPECT_EQ(node.e().Status().State, "desconectado");
  node.clock.advance(15s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(node.e().Status().State, "desconectado") << "no attempt after the leave";
  EXPECT_EQ(node.clock.sleeps(), 1);
}

TEST(EngineRetry, AMemberLeftWithoutAConnectionTriesAgainEveryFifteenSeconds) {
  const Error tunDown("acceso denegado");
  const proto::JoinResponse joined{5, "10.77.0.5", "10.77.0.0/16", std::string(32, 'c'), 0, "oficina"};
  struct Case {
    const char* name;
    // Leaves the node joined but not connected, with TUN devices failing.
    std::function<void(JoinedNode&)> arrange;
    const char* wantState;
  } cases[] = {
      {"the reconnect to a new address fails",
       [&](JoinedNode& n) {
         n.connectOk();
         n.rig.failTun(tunDown);
         auto m = n.coord.netMap();
         m.Self.IP = "10.77.0.9";
         n.coord.setNetMap(m);
         n.clock.advance(3s);
         ASSERT_TRUE(eventually([&] { return n.e().Status().State == "error"; }));
       },
       "error"},
      {"the connect right after a join fails",
       [&](JoinedNode& n) {
         n.coord.setJoinResponse(joined);
         n.rig.failTun(tunDown);
         ASSERT_FALSE(n.e().Join(n.coord.url(), "otra", "secreto", "", false));
       },
       "conectando"},
      {"a join elsewhere is refused",
       [&](JoinedNode& n) {
         n.connectOk();
         n.rig.failTun(tunDown);
         n.coord.setAnswer("/api/join", FakeCoord::Answer{403, R"({"error":"contraseña incorrecta"})"});
         ASSERT_FALSE(n.e().Join(n.coord.url(), "otra", "mala", "", false));
       },
       "desconectado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinedNode node;
    ASSERT_TRUE(node.make());
    c.arrange(node);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(node.clock.waitForSleepers(1));  // only the retry is left waiting
    EXPECT_EQ(node.e().Status().State, c.wantState);
    const int attempts = node.coord.count("/api/netmap");

    node.clock.advance(14s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(node.coord.count("/api/netmap"), attempts) << "not before 15 s";
    ASSERT_TRUE(node.clock.step(1s));
    EXPECT_EQ(node.coord.count("/api/netmap"), attempts + 1);
    EXPECT_EQ(node.e().Status().State, "error");
    EXPECT_TRUE(startsWith(node.e().Status().Error, "no se pudo crear la interfaz virtual"))
        << node.e().Status().Error;

    node.rig.failTun(std::nullopt);
    ASSERT_TRUE(node.clock.step(15s));  // the loop of the new connection sleeps
    EXPECT_EQ(node.e().Status().State, "conectado");
    // Connected with the membership that config.json holds.
    EXPECT_EQ(node.coord.requests().back().authorization, "Bearer " + node.rig.savedConfig()->Token);
  }
}

}  // namespace
}  // namespace kavo::client
