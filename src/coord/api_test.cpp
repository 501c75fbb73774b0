#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "coord/testing/coord_fixture.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;

std::string errorText(const HttpAnswer& a) {
  auto e = json::decode<proto::APIError>(a.body);
  return e ? e->Error : "<" + a.body + ">";
}

TEST_F(CoordTest, CreateJoinAndNetmap) {
  auto a = join("Casa", "secreto", true, "alfa");
  auto b = join("casa", "secreto", false, "beta");  // names match without regard to case

  EXPECT_EQ(a.Network, "Casa");
  EXPECT_EQ(b.Network, "Casa");
  EXPECT_NE(a.NodeID, b.NodeID);
  EXPECT_EQ(a.IP, "10.77.0.1");
  EXPECT_EQ(b.IP, "10.77.0.2");
  EXPECT_EQ(a.Prefix, "10.77.0.0/16");
  EXPECT_EQ(a.UDPPort, server->udpPort());
  EXPECT_EQ(a.Token.size(), 32u);
  EXPECT_TRUE(hexDecode(a.Token));
  EXPECT_NE(a.Token, b.Token);

  auto map = netmap(a.Token);
  EXPECT_EQ(map.Network, "Casa");
  EXPECT_EQ(map.Prefix, "10.77.0.0/16");
  EXPECT_EQ(map.UDPPort, server->udpPort());
  auto disco = base64Decode(map.DiscoKey);
  ASSERT_TRUE(disco);
  EXPECT_EQ(disco->size(), 32u);
  EXPECT_EQ(map.Self.ID, a.NodeID);
  EXPECT_EQ(map.Self.Name, "alfa");
  ASSERT_EQ(map.Peers.size(), 1u);
  EXPECT_EQ(map.Peers[0].ID, b.NodeID);
  EXPECT_EQ(map.Peers[0].Name, "beta");
  EXPECT_EQ(map.Peers[0].OS, "windows");
  EXPECT_EQ(map.Peers[0].IP, "10.77.0.2");
  EXPECT_FALSE(map.Peers[0].Online);  // not registered over UDP yet
  EXPECT_EQ(netmap(b.Token).DiscoKey, map.DiscoKey);

  // Another network is a world apart: its own key, its own addresses, no shared peers.
  auto other = join("Oficina", "otra", true);
  auto otherMap = netmap(other.Token);
  EXPECT_EQ(other.IP, "10.77.0.1");
  EXPECT_TRUE(otherMap.Peers.empty());
  EXPECT_NE(otherMap.DiscoKey, map.DiscoKey);
}

TEST_F(CoordTest, JoinRefusals) {
  auto first = join("Casa", "secreto", true);
  join("Café-ñandú", "secreto", true);
  const std::string key = randomPubKey();
  const std::string valid = json::encode(proto::JoinRequest{"Casa", "secreto", false, key, "x", "windows"});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"wrong password", json::encode(proto::JoinRequest{"Casa", "mala", false, key, "x", "windows"}), 403,
       "contraseña de la red incorrecta"},
      {"unknown network", json::encode(proto::JoinRequest{"Nada", "x", false, key, "x", "windows"}), 404,
       "la red «Nada» no existe"},
      {"taken name", json::encode(proto::JoinRequest{"CASA", "x", true, key, "x", "windows"}), 409,
       "la red «CASA» ya existe"},
      {"taken name, in capitals outside ASCII too",
       json::encode(proto::JoinRequest{"CAFÉ-ÑANDÚ", "x", true, key, "x", "windows"}), 409,
       "la red «CAFÉ-ÑANDÚ» ya existe"},
      {"blank name", json::encode(proto::JoinRequest{"  ", "x", true, key, "x", "windows"}), 400,
       "falta el nombre de la red"},
      {"create without password", json::encode(proto::JoinRequest{"Nueva", "", true, key, "x", "windows"}),
       400, "falta la contraseña de la red"},
      {"short key", json::encode(proto::JoinRequest{"Casa", "secreto", false, "AAAA", "x", "windows"}), 400,
       "clave pública no válida"},
      {"not JSON", "{\"network\":", 400, "petición no válida"},
      {"wrong type", R"({"network":"Casa","create":"yes"})", 400, "petición no válida"},
      // Bodies that the decoder would take as an empty object, or as this one.
      {"null", "null", 400, "petición no válida"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, 400, "petición no válida"},
      {"a list", "[" + valid + "]", 400, "petición no válida"},
      {"empty", "", 400, "petición no válida"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/join", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(errorText(a), c.error) << c.name;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(netmap(first.Token).Peers.empty()) << "a refused join added a node";

  // Letter case is ignored as the node ignores it, outside ASCII too; blanks around the body are fine.
  auto a = call("POST", "/api/join", " \r\n" + valid);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(join("CAFÉ-ÑANDÚ", "secreto", false).Network, "Café-ñandú");
}

// The key of a member seen lately (joined or registered) is its own: a join that brings it may be
// another machine taking the member's identity over. Once the member has been away long enough, a
// join with its key (a reinstalled machine) keeps its id and address, and its old token dies.
TEST_F(CoordTest, AMembersKeyIsItsOwnWhileItIsSeen) {
  join("Casa", "s", true);
  proto::JoinRequest req{"Casa", "s", false, randomPubKey(), "portatil", "windows"};
  auto first = json::decode<proto::JoinResponse>(call("POST", "/api/join", json::encode(req)).body);
  ASSERT_TRUE(first);
  const std::string held =
      "la clave pública ya es del nodo «portatil» (10.77.0.2), visto hace {} s; si es "
      "este mismo equipo, vuelve a intentarlo en {} s";
  UdpNode udp;
  struct Case {
    const char* name;
    std::chrono::seconds after;  // since the previous case
    bool registers;              // the member registers before the join
    int status;
    std::string error;
    const char* retryAfter;
  } cases[] = {
      {"just joined", 0s, false, 409, fmt::format(fmt::runtime(held), 0, 180), "180"},
      {"joined a while ago, registered now", 100s, true, 409, fmt::format(fmt::runtime(held), 0, 180), "180"},
      {"registered 179 s ago", 179s, false, 409, fmt::format(fmt::runtime(held), 179, 1), "1"},
      {"away for three minutes", 1s, false, 200, "", ""},
  };
  for (const auto& c : cases) {
    clock.advance(c.after);
    if (c.registers) {
      udp.send(proto::BuildRegistration(tokenBytes(first->Token)), udpAddr());
      ASSERT_TRUE(udp.receive()) << c.name;
    }
    req.Name = "otro";
    auto a = call("POST", "/api/join", json::encode(req));
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(errorText(a), c.error) << c.name;
      EXPECT_NE(a.head.find(fmt::format("\r\nRetry-After: {}\r\n", c.retryAfter)), std::string::npos)
          << c.name << ": " << a.head;
      EXPECT_EQ(netmap(first->Token).Self.Name, "portatil") << c.name;
      continue;
    }
    auto again = json::decode<proto::JoinResponse>(a.body);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->NodeID, first->NodeID);
    EXPECT_EQ(again->IP, first->IP);
    EXPECT_EQ(call("GET", "/api/netmap", "", first->Token).status, 401);
    EXPECT_EQ(netmap(again->Token).Self.Name, "otro");
  }
}

// The member itself proves that the key is its own with its token, and joins again at once (a
// `kavo join` while connected); no other token lifts the hold.
TEST_F(CoordTest, AMemberWithItsOwnTokenJoinsAgainAtOnce) {
  auto other = join("Casa", "s", true);
  proto::JoinRequest req{"Casa", "s", false, randomPubKey(), "portatil", "windows"};
  auto first = json::decode<proto::JoinResponse>(call("POST", "/api/join", json::encode(req)).body);
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"no token", "", 409},
      {"another member's token", other.Token, 409},
      {"an unknown token", std::string(32, '0'), 409},
      {"its own token", first->Token, 200},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/join", json::encode(req), c.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) continue;
    auto again = json::decode<proto::JoinResponse>(a.body);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->NodeID, first->NodeID);
    EXPECT_EQ(again->IP, first->IP);
    EXPECT_EQ(call("GET", "/api/netmap", "", first->Token).status, 401) << "the old token still works";
  }
}

TEST_F(CoordTest, TokensAreCheckedOnEveryCall) {
  auto a = join("Casa", "s", true);
  auto b = join("Casa", "s", false);
  const std::string unknown(32, '0');
  struct Call {
    const char* method;
    const char* path;
    const char* body;
  } calls[] = {{"GET", "/api/netmap", ""}, {"POST", "/api/leave", "{}"}, {"POST", "/api/endpoints", "{}"}};
  for (const auto& c : calls) {
    for (std::string token : {std::string(), unknown, std::string("xyz"), a.Token + "00"}) {
      auto r = call(c.method, c.path, c.body, token);
      EXPECT_EQ(r.status, 401) << c.path << " with " << token;
      EXPECT_EQ(errorText(r), "token desconocido o revocado") << c.path;
    }
  }

  // Leaving ends the token and takes the node off the other's map.
  EXPECT_EQ(call("POST", "/api/leave", "{}", a.Token).status, 200);
  EXPECT_EQ(call("GET", "/api/netmap", "", a.Token).status, 401);
  EXPECT_TRUE(netmap(b.Token).Peers.empty());

  // Revoking from the loopback address does the same to a token that is still in use.
  auto revoke = call("POST", "/admin/revoke", fmt::format(R"({{"node_id":{}}})", b.NodeID));
  EXPECT_EQ(revoke.status, 200) << revoke.body;
  EXPECT_EQ(call("GET", "/api/netmap", "", b.Token).status, 401);
  EXPECT_EQ(call("POST", "/admin/revoke", fmt::format(R"({{"node_id":{}}})", b.NodeID)).status, 404);
}

TEST_F(CoordTest, AdminRouteExistsOnlyWhenEnabled) {
  server.reset();
  start({}, {});
  auto a = join("Casa", "s", true);
  auto r = call("POST", "/admin/revoke", fmt::format(R"({{"node_id":{}}})", a.NodeID));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(call("GET", "/api/netmap", "", a.Token).status, 200);
}

TEST_F(CoordTest, ReportedEndpointsReachThePeers) {
  auto a = join("Casa", "s", true);
  auto b = join("Casa", "s", false);
  // Besides local networks, the addresses the server saw the node at count: the test's requests
  // come from 127.0.0.1, its registrations from 203.0.113.9.
  auto id = server->registry().nodeOfToken(tokenBytes(a.Token));
  ASSERT_TRUE(id && server->registry().registerUdp(*id, net::AddrPort(net::Addr::v4(203, 0, 113, 9), 41641)));
  proto::EndpointsRequest eps{{"192.168.1.20:41641", "not an endpoint", "10.0.0.5:0", "[fe80::1]:5",
                               "8.8.8.8:53", "127.0.0.1:41641", "203.0.113.9:41641", "203.0.113.10:41641",
                               "10.0.0.7:9"}};
  EXPECT_EQ(call("POST", "/api/endpoints", json::encode(eps), a.Token).status, 200);
  EXPECT_EQ(
      netmap(b.Token).Peers.at(0).LocalEPs,
      (std::vector<std::string>{"192.168.1.20:41641", "127.0.0.1:41641", "203.0.113.9:41641", "10.0.0.7:9"}));
  EXPECT_EQ(call("POST", "/api/endpoints", "[1,2]", a.Token).status, 400);
  EXPECT_EQ(call("POST", "/api/endpoints", "null", a.Token).status, 400);
  EXPECT_EQ(call("POST", "/api/endpoints", json::encode(proto::EndpointsRequest{}), a.Token).status, 200);
  EXPECT_TRUE(netmap(b.Token).Peers.at(0).LocalEPs.empty());
}

TEST_F(CoordTest, StateSurvivesARestartWithoutSecretsInTheClear) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("kavo-coord-{}", reinterpret_cast<uintptr_t>(this));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  server.reset();
  start(path);
  auto a = join("Casa", "contraseña-larga", true);
  auto b = join("Casa", "contraseña-larga", false);
  const auto map = netmap(a.Token);

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(a.Token), std::string::npos);
  EXPECT_EQ(text.find(b.Token), std::string::npos);
  EXPECT_EQ(text.find("contraseña-larga"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  server.reset();
  start(path);
  auto after = netmap(a.Token);
  EXPECT_EQ(after.DiscoKey, map.DiscoKey);
  EXPECT_EQ(after.Peers.at(0).ID, b.NodeID);
  EXPECT_EQ(call("POST", "/api/join",
                 json::encode(proto::JoinRequest{"Casa", "mala", false, randomPubKey(), "", ""}))
                .status,
            403);
  auto c = join("Casa", "contraseña-larga", false);
  EXPECT_GT(c.NodeID, b.NodeID);
  EXPECT_EQ(c.IP, "10.77.0.3");

  // A damaged state file stops the start instead of being overwritten.
  server.reset();
  std::ofstream(path) << "{\"networks\": [";
  CoordOptions o{.httpAddr = "127.0.0.1:0", .udpAddr = "127.0.0.1:0", .statePath = path};
  auto broken = CoordServer::Start(o);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("estado ")) << broken.error().message();
  std::filesystem::remove_all(dir);
}

TEST(RelayRefusal, Parses) {
  auto r = parseRelayRefusal("404:no hay: túnel");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no hay: túnel");
  for (const char* bad : {"", "404", "x:y", "101:up", "600:z", "-1:z"})
    EXPECT_FALSE(parseRelayRefusal(bad)) << bad;
}

}  // namespace
}  // namespace kavo::coord::testing
