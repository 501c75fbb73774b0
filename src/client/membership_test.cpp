#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

#include "base/log.h"
#include "client/testing/engine_rig.h"

namespace kavo::client {
namespace {

namespace fs = std::filesystem;
using testing::EngineRig;
using testing::FakeCoord;
using testing::SteppingClock;

proto::JoinResponse joinResponse(uint32_t id = 5, std::string ip = "10.77.0.5") {
  return {id, ip, "10.77.0.0/16", std::string(32, 'c'), 0, "Oficina"};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An engine on a node that has not joined anything yet (or has, when the test writes it).
class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coord.ok());
    coord.setJoinResponse(joinResponse());
    auto m = coord.netMap();
    m.Network = "Oficina";  // as the join answer spells it
    coord.setNetMap(m);
  }
  void make(Config cfg = {}) {
    rig.writeConfig(cfg);
    auto r = rig.make({.clock = &clock});
    ASSERT_TRUE(r) << r.error().message();
  }
  Engine& e() { return rig.engine(); }

  FakeCoord coord;
  SteppingClock clock;
  EngineRig rig;
};

TEST_F(MembershipTest, JoinSendsTheRequestSavesTheMembershipAndConnects) {
  make();
  auto r = e().Join("  " + coord.url() + "/ ", " oficina ", " secreto ", "  mi-pc ", true);
  ASSERT_TRUE(r) << r.error().message();

  auto joins = coord.requests();
  ASSERT_GE(joins.size(), 1u);
  EXPECT_EQ(joins[0].path, "/api/join");
  EXPECT_EQ(joins[0].authorization, "");
  auto req = json::decode<proto::JoinRequest>(joins[0].body);
  ASSERT_TRUE(req);
  auto saved = rig.savedConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*req, (proto::JoinRequest{" oficina ", " secreto ", true, *pubFromPriv(saved->PrivateKey),
                                      "mi-pc", req->OS}));

  EXPECT_EQ(saved->Server, coord.url());
  EXPECT_EQ(saved->Name, "mi-pc");
  EXPECT_EQ(saved->Network, "Oficina");
  EXPECT_EQ(saved->Token, std::string(32, 'c'));
  EXPECT_EQ(saved->NodeID, 5u);
  EXPECT_EQ(saved->IP, "10.77.0.5");
  EXPECT_EQ(e().Status().State, "conectado");
  EXPECT_EQ(coord.requests().back().authorization, "Bearer " + std::string(32, 'c'));
}

// The body the server reads, byte for byte: its keys in order and this build's system word.
TEST_F(MembershipTest, JoinBodyNamesThisBuildsSystem) {
#ifdef _WIN32
  const std::string os = "windows";
#else
  const std::string os = "linux";
#endif
  make();
  const std::string pub = *pubFromPriv(rig.savedConfig()->PrivateKey);
  struct Case {
    const char* name;
    std::string network, password, nodeName;
    bool create;
    std::string want;
  } cases[] = {
      {"join", "Casa", "clave", "pc", false,
       R"({"network":"Casa","password":"clave","create":false,"pubkey":")" + pub + R"(","name":"pc","os":")" +
           os + R"("})"},
      {"create, markup escaped", "<a&b>", " x ", "mi pc", true,
       R"({"network":"\u003ca\u0026b\u003e","password":" x ","create":true,"pubkey":")" + pub +
           R"(","name":"mi pc","os":")" + os + R"("})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(e().Join(coord.url(), c.network, c.password, c.nodeName, c.create)) << c.name;
    std::string body;
    for (const auto& r : coord.requests())
      if (r.path == "/api/join") body = r.body;  // this case's: the last one
    EXPECT_EQ(body, c.want) << c.name;
  }
}

// The installation's default server takes every join, test and status that names no server;
// config.json's server (where the node was before) never does.
TEST_F(MembershipTest, AnEmptyServerMeansTheInstallationsDefault) {
  FakeCoord old;
  Config cfg = EngineRig::joinedConfig(old);
  cfg.Token.clear();  // left: only the server of its last network stays in config.json
  rig.writeConfig(cfg);
  ASSERT_TRUE(rig.make({.clock = &clock, .defaultServer = " " + coord.url() + "/ "}));
  EXPECT_EQ(e().DefaultServer(), coord.url());
  EXPECT_EQ(e().Status().DefaultServer, coord.url());

  ASSERT_TRUE(e().Join("  ", "oficina", "x", "", false));
  EXPECT_EQ(coord.count("/api/join"), 1);
  EXPECT_EQ(old.count("/api/join"), 0);
  EXPECT_EQ(rig.savedConfig()->Server, coord.url());
  EXPECT_TRUE(e().IsJoined("", "Oficina"));
  EXPECT_FALSE(e().IsJoined(kBuiltInServer, "Oficina"));
}

TEST(DefaultServer, WithoutTheSettingTheBuildsStaysAndABadOneIsRefused) {
  EngineRig plain;
  ASSERT_TRUE(plain.make());
  EXPECT_EQ(plain.engine().DefaultServer(), kBuiltInServer);
  EXPECT_EQ(plain.engine().Status().DefaultServer, kBuiltInServer);

  EngineRig bad;
  auto r = bad.make({.defaultServer = "ftp://coord.example"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor por defecto: dirección de servidor no válida");
}

TEST_F(MembershipTest, JoinWithoutNameUsesTheHostName) {
  make();
  ASSERT_TRUE(e().Join(coord.url(), "oficina", "secreto", " ", false));
  EXPECT_EQ(json::decode<proto::JoinRequest>(coord.requests()[0].body)->Name, "equipo-de-pruebas");
}

TEST_F(MembershipTest, JoinFailures) {
  struct Case {
    const char* name;
    std::string server;
    std::optional<FakeCoord::Answer> answer;
    std::string want;  // whole message, or its beginning when it ends in ": "
  } cases[] = {
      {"refused by the server", "", FakeCoord::Answer{403, R"({"error":"contraseña incorrecta"})"},
       "contraseña incorrecta"},
      {"invalid server address", "ftp://x", std::nullopt, "dirección de servidor no válida"},
      {"server unreachable", "http://127.0.0.1:1", std::nullopt, "no se puede contactar con el servidor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoord server;
    server.setAnswer("/api/join", c.answer);
    EngineRig rig;
    Config before = EngineRig::joinedConfig(server);
    rig.writeConfig(before);
    ASSERT_TRUE(rig.make());
    auto r = rig.engine().Join(c.server.empty() ? server.url() : c.server, "oficina", "x", "", false);
    ASSERT_FALSE(r);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // The previous membership stays, in the file and in memory, with the server it belongs to.
    EXPECT_EQ(rig.savedConfig()->Token, before.Token);
    EXPECT_EQ(rig.engine().Status().Server, before.Server);
    EXPECT_EQ(rig.engine().Status().State, "desconectado");
  }
}

TEST_F(MembershipTest, SwitchingServersLeavesTheOldOneFirst) {
  FakeCoord old;
  Config cfg = EngineRig::joinedConfig(old);
  make(cfg);
  ASSERT_TRUE(e().Join(coord.url(), "oficina", "x", "", false));
  auto leaves = old.requests();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].path, "/api/leave");
  EXPECT_EQ(leaves[0].authorization, "Bearer " + cfg.Token);
  EXPECT_EQ(leaves[0].body, "{}");
  EXPECT_LT(leaves[0].seq, coord.requests()[0].seq);
  // The old token is not shown to the new server.
  EXPECT_EQ(coord.requests()[0].authorization, "");

  // Joining again on the same server sends no leave, and shows the member's token, so that the
  // server lets the key it brings in at once.
  ASSERT_TRUE(e().Join(coord.url(), "otra", "x", "", false));
  EXPECT_EQ(coord.count("/api/leave"), 0);
  EXPECT_EQ(coord.count("/api/join"), 2);
  std::string joinAuth;
  for (const auto& q : coord.requests())
    if (q.path == "/api/join") joinAuth = q.authorization;
  EXPECT_EQ(joinAuth, "Bearer " + joinResponse().Token);
}

TEST_F(MembershipTest, FailedJoinOnANewServerKeepsTheOldServerForTheOldToken) {
  FakeCoord old;
  Config cfg = EngineRig::joinedConfig(old);
  make(cfg);
  coord.setAnswer("/api/join", FakeCoord::Answer{409, R"({"error":"la red ya existe"})"});
  ASSERT_FALSE(e().Join(coord.url(), "oficina", "x", "", true));
  EXPECT_EQ(e().Status().Server, old.url());
  // A later save (here the viewer password) must not write the new server beside the old token.
  ASSERT_TRUE(e().SetPanelHash("$2a$10$hash"));
  EXPECT_EQ(rig.savedConfig()->Server, old.url());
  // So the retry of the old membership, 15 s later, goes to the old server.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(testing::eventually([&] { return testing::connected(e()); }));
  EXPECT_EQ(old.count("/api/netmap"), 1);
  EXPECT_EQ(coord.count("/api/netmap"), 0);
}

TEST_F(MembershipTest, IsJoined) {
  Config cfg;
  cfg.Server = "https://coord.solvane.net";
  cfg.Network = "Oficina";
  cfg.Token = std::string(32, 'a');
  make(cfg);
  // An engine of its own for each membership, made from config.json.
  std::list<EngineRig> others;
  auto joinedTo = [&](std::string network, std::string token = std::string(32, 'a')) -> Engine& {
    Config c = cfg;
    c.Network = std::move(network);
    c.Token = std::move(token);
    EngineRig& other = others.emplace_back();
    other.writeConfig(c);
    EXPECT_TRUE(other.make({.clock = &clock}));
    return other.engine();
  };
  struct Case {
    const char* name;
    std::string server, network;
    bool want;
  } cases[] = {
      {"same", "https://coord.solvane.net", "Oficina", true},
      {"network in other letter case, blanks", "https://coord.solvane.net", " oficina ", true},
      {"server typed loosely", " coord.solvane.net/ ", "Oficina", true},
      {"empty server means the default one", "", "Oficina", true},
      {"other server", "https://otro.example", "Oficina", false},
      {"other network", "https://coord.solvane.net", "Casa", false},
      {"invalid server", "ftp://coord.solvane.net", "Oficina", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e().IsJoined(c.server, c.network), c.want) << c.name;

  // Letter case beyond ASCII: the network names of a Spanish-speaking office.
  Engine& spanish = joinedTo("Peñalara Ávila");
  EXPECT_TRUE(spanish.IsJoined("", "PEÑALARA ÁVILA"));
  EXPECT_FALSE(spanish.IsJoined("", "PENALARA AVILA"));
  EXPECT_TRUE(joinedTo("Σπίτι Ὀδυσσέως").IsJoined("", "ΣΠΊΤΙ ὈΔΥΣΣΈΩΣ"));  // two forms of sigma
  EXPECT_TRUE(joinedTo("Văn phòng Đà Nẵng").IsJoined("", "VĂN PHÒNG ĐÀ NẴNG"));

  EXPECT_FALSE(joinedTo("Oficina", "").IsJoined("https://coord.solvane.net", "Oficina"))
      << "not without a token";
}

TEST_F(MembershipTest, LeaveForgetsTheMembership) {
  Config cfg = EngineRig::joinedConfig(coord);
  make(cfg);
  e().Start();
  ASSERT_TRUE(testing::eventually([&] { return testing::connected(e()); }));
  ASSERT_TRUE(e().Leave());
  auto leave = coord.requests().back();
  EXPECT_EQ(leave.path, "/api/leave");
  EXPECT_EQ(leave.authorization, "Bearer " + cfg.Token);
  EXPECT_EQ(leave.body, "{}");

  const std::string text = readFile(configPath(rig.dir()));
  for (const char* key : {"\"network\"", "\"token\"", "\"node_id\"", "\"ip\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  auto st = e().Status();
  EXPECT_EQ(st.State, "desconectado");
  EXPECT_EQ(st.Interface, "");
  EXPECT_TRUE(rig.device(0)->closed());
}

TEST_F(MembershipTest, LeaveWithTheServerUnreachableStillLeavesLocally) {
  Config cfg = EngineRig::joinedConfig(coord);
  cfg.Server = "http://127.0.0.1:1";
  make(cfg);
  e().Start();  // the attempt fails: the engine is in error and waits for the next one
  ASSERT_TRUE(testing::eventually([&] { return e().Status().State == "error"; }));
  std::vector<std::string> lines;
  log::setTimePrefix(false);
  log::toSink([&](std::string_view line) { lines.emplace_back(line); });
  auto r = e().Leave();
  log::toConsole();
  log::setTimePrefix(true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("salir: no se puede contactar con el servidor: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (se borra igualmente en local)\n")) << lines[0];
  EXPECT_EQ(rig.savedConfig()->Token, "");
  EXPECT_EQ(e().Status().State, "desconectado");
  EXPECT_EQ(e().Status().Error, "");
}

TEST_F(MembershipTest, PanelHashIsSavedAndKeptInMemoryEvenWhenTheSaveFails) {
  make();
  EXPECT_EQ(e().PanelHash(), "");
  ASSERT_TRUE(e().SetPanelHash("$2a$10$primero"));
  EXPECT_EQ(rig.savedConfig()->PanelHash, "$2a$10$primero");

  fs::create_directories(fs::path(rig.dir()) / "config.json.tmp");  // the next save cannot write
  EXPECT_FALSE(e().SetPanelHash("$2a$10$segundo"));
  EXPECT_EQ(e().PanelHash(), "$2a$10$segundo");
  EXPECT_EQ(rig.savedConfig()->PanelHash, "$2a$10$primero");
}

}  // namespace
}  // namespace kavo::client
