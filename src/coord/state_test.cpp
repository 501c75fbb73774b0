// The server's state across restarts: the database, the one-time import of an earlier JSON state
// file, and the expiry of nodes that are not seen.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "coord/state_db.h"
#include "coord/testing/coord_fixture.h"
#include "crypto/bcrypt.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class StateTest : public CoordTest {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("kavo-coord-state-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "state").string();
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  void restart() {
    server.reset();
    start(path);
  }
  int status(const std::string& token) { return call("GET", "/api/netmap", "", token).status; }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(StateTest, EverythingAnsweredSurvivesARestartAndNoSecretIsKeptInTheClear) {
  start(path);
  auto a = join("Casa", "contraseña-larga", true, "alfa");
  auto b = join("Casa", "contraseña-larga", false, "beta");
  ASSERT_EQ(call("POST", "/api/endpoints", R"({"local_endpoints":["192.168.1.20:41641"]})", b.Token).status,
            200);
  auto gone = join("Casa", "contraseña-larga", false, "gamma");
  ASSERT_EQ(call("POST", "/api/leave", "{}", gone.Token).status, 200);
  const auto before = netmap(a.Token);

  for (const std::string& file : {path, path + "-wal"}) {
    const std::string bytes = slurp(file);
    for (const auto& secret : {a.Token, b.Token, std::string("contraseña-larga")})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600) << file;
  }

  restart();
  auto after = netmap(a.Token);
  EXPECT_EQ(after.DiscoKey, before.DiscoKey);
  EXPECT_EQ(after.Self.Name, "alfa");
  ASSERT_EQ(after.Peers.size(), 1u);
  EXPECT_EQ(after.Peers[0].ID, b.NodeID);
  EXPECT_EQ(after.Peers[0].Name, "beta");
  EXPECT_EQ(after.Peers[0].IP, b.IP);
  EXPECT_EQ(after.Peers[0].LocalEPs, std::vector<std::string>{"192.168.1.20:41641"});
  EXPECT_EQ(status(gone.Token), 401);
  proto::JoinRequest wrong{"casa", "mala", false, randomPubKey(), "", ""};
  EXPECT_EQ(call("POST", "/api/join", json::encode(wrong)).status, 403);
  EXPECT_EQ(
      call("POST", "/api/join", json::encode(proto::JoinRequest{"CASA", "x", true, randomPubKey(), "", ""}))
          .status,
      409);
  // Ids are never handed out twice; the address of the one that left is free again.
  auto c = join("Casa", "contraseña-larga", false);
  EXPECT_GT(c.NodeID, gone.NodeID);
  EXPECT_EQ(c.IP, gone.IP);
}

// The state file of earlier versions, with one network and one node whose token is `token`.
std::string jsonState(const std::string& token) {
  auto hash = crypto::bcryptHash("s", 4);
  EXPECT_TRUE(hash);
  const std::string digest = tokenDigest(tokenBytes(token));
  return fmt::format(
      R"({{"next_id": 9, "networks": [{{"name": "Casa", "password_hash": "{}", "disco_key": "{}",
          "nodes": [{{"id": 5, "name": "viejo", "os": "windows", "ip": "10.77.0.7", "host": 7,
                      "pubkey": "{}", "token_digest": "{}", "local_eps": ["10.0.0.9:41641"]}}]}}]}})",
      *hash, base64Encode(Bytes(32, 1)), randomPubKey(), digest);
}

TEST_F(StateTest, AnEarlierJsonStateFileIsImportedOnceAndKeptAsABackup) {
  const std::string token(32, 'a');
  const std::string text = jsonState(token);
  std::ofstream(path) << text;

  start(path);
  auto map = netmap(token);
  EXPECT_EQ(map.Network, "Casa");
  EXPECT_EQ(map.Self.ID, 5u);
  EXPECT_EQ(map.Self.IP, "10.77.0.7");
  EXPECT_EQ(map.Self.LocalEPs, std::vector<std::string>{"10.0.0.9:41641"});
  EXPECT_EQ(map.DiscoKey, base64Encode(Bytes(32, 1)));
  EXPECT_EQ(slurp(jsonBackupPath(path)), text);
  EXPECT_TRUE(slurp(path).starts_with("SQLite format 3"));
  auto fresh = join("casa", "s", false);  // the imported password hash still admits
  EXPECT_EQ(fresh.NodeID, 9u);

  // After the import the database is the state: what changes there is not undone by the backup.
  ASSERT_EQ(call("POST", "/api/leave", "{}", token).status, 200);
  restart();
  EXPECT_EQ(status(token), 401);
  EXPECT_EQ(status(fresh.Token), 200);
}

TEST_F(StateTest, ADamagedStateStopsTheStartAndIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"cut JSON", R"({"networks": [)", "estado STATE no válido: "},
      {"empty file", "",
       "estado STATE: el fichero está vacío, sin redes ni equipos (¿una copia cortada?); si de verdad "
       "quieres "
       "empezar sin estado, bórralo"},
      {"neither SQLite nor JSON", "SQLite format 2\nhola",
       "estado STATE: no es una base de datos SQLite (ni el fichero JSON de una versión anterior)"},
      {"a blank line", "\n", "estado STATE: no es una base de datos SQLite"},
      {"node without an address", R"({"networks": [{"name": "a", "nodes": [{"id": 3}]}]})",
       "estado STATE no válido: nodo 3"},
      {"token twice",
       R"({"networks": [{"name": "a", "nodes": [{"id": 3, "host": 1, "token_digest": "x"},
                                                 {"id": 4, "host": 2, "token_digest": "x"}]}]})",
       "estado STATE no válido: nodo 4"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(path) << c.text;
    CoordOptions o{.httpAddr = "127.0.0.1:0", .udpAddr = "127.0.0.1:0", .statePath = path};
    auto broken = CoordServer::Start(o);
    ASSERT_FALSE(broken) << c.name;
    std::string want = c.error;
    want.replace(want.find("STATE"), 5, path);
    EXPECT_TRUE(broken.error().message().starts_with(want)) << c.name << ": " << broken.error().message();
    EXPECT_EQ(slurp(path), c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(jsonBackupPath(path))) << c.name;
  }
}

// Networks are found without regard to letter case under Unicode's folding; earlier versions
// folded ASCII only and keyed networks so. Those keys stay: two old networks that fold alike stay
// two, each found by its own spelling; one in capitals outside ASCII is found in any case; and no
// new network may take a name that folds like any of them.
TEST_F(StateTest, NetworksKeyedByAnEarlierVersionKeepTheirKeys) {
  {
    auto db = StateDb::open(path);
    ASSERT_TRUE(db) << db.error().message();
    const std::string disco = base64Encode(Bytes(32, 1));
    std::string rows;
    for (auto [key, name, password] :
         {std::tuple{"café", "Café", "uno"}, {"cafÉ", "CAFÉ", "dos"}, {"ÑandÚ", "ÑANDÚ", "tres"}}) {
      auto hash = crypto::bcryptHash(password, 4);
      ASSERT_TRUE(hash);
      rows += fmt::format("{}('{}', '{}', '{}', '{}')", rows.empty() ? "" : ", ", key, name, *hash, disco);
    }
    ASSERT_TRUE((*db)->exec("INSERT INTO networks VALUES " + rows));
  }
  start(path);
  struct Case {
    const char* name;
    const char* network;
    const char* password;
    bool create;
    std::string answer;  // the network found, or the error
  } cases[] = {
      {"one by its spelling", "Café", "uno", false, "Café"},
      {"one in ASCII capitals", "CAFé", "uno", false, "Café"},
      {"the other by its spelling", "CAFÉ", "dos", false, "CAFÉ"},
      {"the other in ASCII lower case", "cafÉ", "dos", false, "CAFÉ"},
      {"capitals outside ASCII, in lower case", "ñandú", "tres", false, "ÑANDÚ"},
      {"a new one that folds alike", "ñAnDú", "x", true, "la red «ñAnDú» ya existe"},
      {"a new one that only looks alike", "CAFE\u0301", "x", true, ""},  // a combining accent
  };
  for (const auto& c : cases) {
    auto r = joinFrom("192.0.2.1", {c.network, c.password, c.create});
    EXPECT_EQ(r ? r->Network : r.error().message(), c.answer[0] ? c.answer : std::string(c.network))
        << c.name;
  }
}

TEST_F(StateTest, NodesNotSeenForTheExpiryTimeAreRemoved) {
  // Without expiry nobody goes, however long.
  start(path);
  auto idle = join("Casa", "s", true);
  clock.advance(1000h);
  ASSERT_TRUE(server->registry().sweep());
  EXPECT_EQ(status(idle.Token), 200);

  expireAfter = 1h;
  restart();
  auto quiet = join("Casa", "s", false);
  auto busy = join("Casa", "s", false);
  UdpNode udp;
  clock.advance(50min);
  udp.send(proto::BuildRegistration(tokenBytes(busy.Token)), udpAddr());
  ASSERT_TRUE(udp.receive());
  clock.advance(10min);
  ASSERT_TRUE(server->registry().sweep());
  EXPECT_EQ(status(quiet.Token), 401) << "joined an hour ago, never seen";
  EXPECT_EQ(status(busy.Token), 200) << "seen ten minutes ago";
  const int64_t seen = netmap(busy.Token).Self.LastSeen;
  EXPECT_GT(seen, 0);

  // The last registration was written, so it is still known after a restart.
  restart();
  EXPECT_EQ(netmap(busy.Token).Self.LastSeen, seen);
}

}  // namespace
}  // namespace kavo::coord::testing
