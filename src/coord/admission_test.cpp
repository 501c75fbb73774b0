// What a join may carry and how often it may fail: the caps on texts and members, the throttle of
// failed password checks and the cap on networks created per address.

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "coord/join_rules.h"
#include "coord/testing/coord_fixture.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;

std::string errorText(const HttpAnswer& a) {
  auto e = json::decode<proto::APIError>(a.body);
  return e ? e->Error : "<" + a.body + ">";
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string tooManyFailures(int seconds) {
  return fmt::format("demasiados intentos fallidos; vuelve a intentarlo en {} s", seconds);
}

TEST_F(CoordTest, OverlongOrControlTextsAreRefused) {
  join("Casa", "s", true);
  const std::string emoji = "😀";  // 4 bytes
  const std::string netLong = "el nombre de la red es demasiado largo (máximo 64 caracteres y 128 bytes)";
  const std::string nodeLong = "el nombre del nodo es demasiado largo (máximo 64 caracteres y 128 bytes)";
  const std::string osLong = "el sistema operativo es demasiado largo (máximo 16 caracteres y 32 bytes)";
  struct Case {
    const char* name;
    std::string network, node, os;
    bool create;
    std::string error;
  } cases[] = {
      {"network: 65 characters", std::string(65, 'r'), "n", "linux", true, netLong},
      {"network: 33 characters, 132 bytes", repeat(emoji, 33), "n", "linux", true, netLong},
      {"network: too long on a join too", std::string(65, 'r'), "n", "linux", false, netLong},
      {"network: a tab", "Casa\tB", "n", "linux", true, "el nombre de la red tiene caracteres no válidos"},
      {"node: 65 characters", "Casa", std::string(65, '<'), "linux", false, nodeLong},
      {"node: 33 characters, 132 bytes", "Casa", repeat(emoji, 33), "linux", false, nodeLong},
      {"node: a line feed", "Casa", "a\nb", "linux", false, "el nombre del nodo tiene caracteres no válidos"},
      {"node: a C1 control", "Casa", "a\u0085b", "linux", false,
       "el nombre del nodo tiene caracteres no válidos"},
      {"os: 17 characters", "Casa", "n", std::string(17, 'w'), false, osLong},
      {"os: 9 characters, 36 bytes", "Casa", "n", repeat(emoji, 9), false, osLong},
      {"os: DEL", "Casa", "n", "win\x7f", false, "el sistema operativo tiene caracteres no válidos"},
      // Bidirectional formatting, which makes a name read as another, and line breaks.
      {"network: a right-to-left override", "Casa\u202Etxt", "n", "linux", true,
       "el nombre de la red tiene caracteres no válidos"},
      {"network: a left-to-right embedding", "\u202ACasa", "n", "linux", false,
       "el nombre de la red tiene caracteres no válidos"},
      {"node: a first-strong isolate", "Casa", "a\u2068b", "linux", false,
       "el nombre del nodo tiene caracteres no válidos"},
      {"node: a pop directional isolate", "Casa", "a\u2069", "linux", false,
       "el nombre del nodo tiene caracteres no válidos"},
      {"node: a line separator", "Casa", "a\u2028b", "linux", false,
       "el nombre del nodo tiene caracteres no válidos"},
      {"os: a paragraph separator", "Casa", "n", "win\u2029", false,
       "el sistema operativo tiene caracteres no válidos"},
  };
  for (const auto& c : cases) {
    proto::JoinRequest req{c.network, "s", c.create, randomPubKey(), c.node, c.os};
    auto a = call("POST", "/api/join", json::encode(req));
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(errorText(a), c.error) << c.name;
  }

  // Right at the caps, in characters and in bytes, a join goes through.
  for (const auto& [network, node, os] :
       {std::tuple{std::string(64, '<'), std::string(64, '&'), std::string(16, '>')},
        {repeat(emoji, 32), repeat(emoji, 32), repeat(emoji, 8)},
        {repeat("ñ", 64), repeat("ñ", 64), repeat("ñ", 16)},
        // Next to the refused ranges: a hyphenation point, a narrow no-break space, U+206A.
        {"Red\u2027uno", "n\u202Fm", "w\u206A"}}) {
    proto::JoinRequest req{network, "s", true, randomPubKey(), node, os};
    auto a = call("POST", "/api/join", json::encode(req));
    EXPECT_EQ(a.status, 200) << network << ": " << a.body;
  }
}

TEST_F(CoordTest, FailedJoinsAreThrottledPerAddressAndPerNetwork) {
  join("Casa", "s", true);
  join("Otra", "s", true);
  auto attempt = [&](const char* network, const char* password) {
    proto::JoinRequest req{network, password, false, randomPubKey(), "n", "linux"};
    return call("POST", "/api/join", json::encode(req));
  };
  for (int i = 0; i < 9; ++i) ASSERT_EQ(attempt("Casa", "mala").status, 403) << i;
  // Joins with the right password do not count.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(attempt("Casa", "s").status, 200) << i;
  ASSERT_EQ(attempt("Nada", "x").status, 404);  // the tenth failure of this address

  struct Case {
    const char* name;
    const char* network;
    const char* password;
  } refused[] = {
      {"wrong password", "Casa", "mala"},
      {"right password", "Casa", "s"},
      {"another network, same address", "Otra", "s"},
      {"unknown network", "Nada", "x"},
  };
  // The address's oldest failure leaves its window in a minute: the answer says so.
  for (const auto& c : refused) {
    auto a = attempt(c.network, c.password);
    EXPECT_EQ(a.status, 429) << c.name;
    EXPECT_EQ(errorText(a), tooManyFailures(60)) << c.name;
    EXPECT_NE(a.head.find("\r\nRetry-After: 60"), std::string::npos) << c.name;
  }

  // Casa has had 9 failures: one more from anywhere fills its own window.
  EXPECT_TRUE(joinFrom("192.0.2.1", {"Otra", "s", false}));
  EXPECT_EQ(joinFrom("192.0.2.2", {"Casa", "mala", false}).error().message(),
            "contraseña de la red incorrecta");
  auto fresh = joinFrom("192.0.2.3", {"Casa", "s", false});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), tooManyFailures(60));
  EXPECT_EQ(errorAs<HttpStatus>(fresh.error())->code, 429);

  // The window slides: a minute after the failures, joins are judged again.
  clock.advance(59s);
  auto last = attempt("Casa", "s");
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(errorText(last), tooManyFailures(1));
  clock.advance(1s);
  EXPECT_EQ(attempt("Casa", "s").status, 200);
  EXPECT_EQ(attempt("Otra", "mala").status, 403);
}

// Password checks in flight hold places in the windows, so that parallel attempts cannot overrun
// them, but only finished failures refuse: parallel joins with the right password all get in, from
// many addresses or from one, while of parallel wrong ones only the window's ten are compared.
TEST_F(CoordTest, ParallelJoinsWaitForChecksInFlightAndOnlyFailuresRefuse) {
  server.reset();
  bcryptCost = 10;  // checks slow enough to overlap
  start();
  join("Casa", "s", true);
  struct Outcome {
    int status = 0;
    std::string text;
  };
  using Source = std::function<std::string(int)>;
  auto burst = [&](const char* password, const Source& source) {
    std::vector<Outcome> out(30);
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i)
      threads.emplace_back([&, i] {
        auto r = joinFrom(source(i).c_str(), {"Casa", password, false});
        out[i] = r ? Outcome{200, ""} : Outcome{errorAs<HttpStatus>(r.error())->code, r.error().message()};
      });
    for (auto& t : threads) t.join();
    return out;
  };
  auto count = [](const std::vector<Outcome>& v, int status) {
    return std::count_if(v.begin(), v.end(), [&](const Outcome& o) { return o.status == status; });
  };
  const Source many = [](int i) { return fmt::format("198.51.100.{}", i + 1); };
  const Source one = [](int) { return std::string("203.0.113.1"); };

  for (const auto& [name, source] :
       {std::pair{"from 30 addresses", many}, std::pair{"from one address", one}}) {
    auto right = burst("s", source);
    EXPECT_EQ(count(right, 200), 30) << name;
    for (const auto& o : right) {
      if (o.status != 200) ADD_FAILURE() << name << ": " << o.status << " " << o.text;
    }
  }

  auto wrong = burst("mala", many);
  EXPECT_EQ(count(wrong, 403), 10) << "password checks";
  EXPECT_EQ(count(wrong, 429), 20);
  for (const auto& o : wrong) EXPECT_TRUE(o.status != 429 || o.text == tooManyFailures(60)) << o.text;
  // The network's window is full of failures now: a newcomer waits out the minute, whatever it knows.
  auto late = joinFrom("198.51.100.200", {"Casa", "s", false});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), tooManyFailures(60));
}

TEST_F(CoordTest, NetworksCreatedPerAddressAreCappedPerHour) {
  for (int i = 0; i < 10; ++i) join(fmt::format("red-{}", i), "s", true);
  proto::JoinRequest req{"red-10", "s", true, randomPubKey(), "n", "linux"};
  auto a = call("POST", "/api/join", json::encode(req));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(errorText(a),
            "demasiadas redes creadas desde esta dirección; vuelve a intentarlo dentro de una hora");
  // A taken name is still told as such, and other addresses still create.
  req.Network = "red-0";
  EXPECT_EQ(call("POST", "/api/join", json::encode(req)).status, 409);
  EXPECT_TRUE(joinFrom("192.0.2.1", {"red-10", "s", true}));
  clock.advance(1h);
  join("red-11", "s", true);
}

// Every node of a full network with every text at its cap in characters that JSON writes as six
// bytes, every endpoint list full and every number at its widest: the map still fits what a node
// reads, and one member more is refused.
TEST_F(CoordTest, TheMapOfAFullNetworkOfTheWidestNodesFitsTheReadLimit) {
  const std::string network(kMaxNetworkNameChars, '>');
  const proto::JoinRequest widest{
      network, "s", false, {}, std::string(kMaxNodeNameChars, '<'), std::string(kMaxOsChars, '&')};
  proto::EndpointsRequest eps;
  for (size_t i = 0; i < kMaxLocalEps + 2; ++i) eps.LocalEndpoints.push_back("192.168.255.255:65535");
  const net::AddrPort widestUdp(net::Addr::v4(255, 255, 255, 255), 65535);

  std::vector<proto::JoinResponse> members;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kMaxMembers; ++i) {
    proto::JoinRequest req = widest;
    req.Create = i == 0;
    req.PubKey = randomPubKey();
    // Spread over addresses, as real members are, so the creation cap plays no part.
    auto r = joinFrom(fmt::format("198.51.{}.{}", i / 250, i % 250 + 1).c_str(), req);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    ASSERT_TRUE(server->registry().setEndpoints(r->Token, eps, net::Addr::v4(198, 51, 0, 1)));
    auto id = server->registry().nodeOfToken(tokenBytes(r->Token));
    ASSERT_TRUE(id && server->registry().registerUdp(*id, widestUdp));
    members.push_back(*r);
    keys.push_back(req.PubKey);
  }

  proto::JoinRequest one = widest;
  one.PubKey = randomPubKey();
  auto full = call("POST", "/api/join", json::encode(one));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(errorText(full),
            fmt::format("la red «{}» está completa: admite {} miembros", network, kMaxMembers));
  clock.advance(kKeyHeld);
  one.PubKey = keys[7];  // a member joining again is no new member
  EXPECT_EQ(call("POST", "/api/join", json::encode(one)).status, 200);

  auto answer = call("GET", "/api/netmap", "", members[0].Token);
  ASSERT_EQ(answer.status, 200);
  auto map = json::decode<proto::NetMap>(answer.body);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->Peers.size(), kMaxMembers - 1);
  EXPECT_EQ(map->Peers[0].LocalEPs.size(), kMaxLocalEps);
  auto widen = [](proto::Peer& p) {
    p.ID = std::numeric_limits<uint32_t>::max();
    p.LastSeen = std::numeric_limits<int64_t>::min();
    p.Online = false;  // "false" is one byte longer than "true"
    p.IP = "10.77.255.254";
  };
  widen(map->Self);
  for (auto& p : map->Peers) widen(p);
  map->UDPPort = 65535;
  const size_t worst = json::encode(*map).size() + 1;  // the answer ends with a line feed
  EXPECT_GE(worst, answer.body.size());
  EXPECT_LT(worst, kNodeMapReadLimit);
  std::cout << "worst-case map of " << kMaxMembers << " members: " << worst << " bytes\n";
}

}  // namespace
}  // namespace kavo::coord::testing
