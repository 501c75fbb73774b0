#include "client/panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/panel_password.h"
#include "client/testing/panel_harness.h"

namespace kavo::client {
namespace {

using testing::FakePanelEngine;
using testing::JoinCall;
using testing::PanelServer;
using testing::RawReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

using testing::viewerHash;
const std::string kPassword = testing::kViewerPassword;

client::Status cannedStatus() {
  client::Status s;
  s.State = "conectado";
  s.Server = "https://coord.example";
  s.Network = "Casa";
  s.Name = "<b>portátil</b> & co";
  s.IP = "10.77.0.3";
  s.Online = 1;
  PeerStatus p;
  p.ID = 4;
  p.Name = "sobremesa";
  p.IP = "10.77.0.4";
  p.Online = true;
  p.Path = "directo";
  p.Endpoint = "192.168.1.20:41641";
  s.Peers.push_back(p);
  return s;
}

struct PanelTest : ::testing::Test {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine{cannedStatus(), viewerHash()};
  PanelServer panel{engine, clock};
};

TEST_F(PanelTest, FrontFilterAdmitsOnlyLoopbackHostsAndThePanelHeader) {
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    int status;
    std::string body;  // exact for refusals; a prefix otherwise
  } cases[] = {
      {"page, no panel header", "/", {{"Host", "127.0.0.1:7781"}}, 200, "<!doctype html>"},
      {"page, upper-case localhost", "/", {{"Host", "LOCALHOST:7781"}}, 200, "<!doctype html>"},
      {"page, host without port", "/", {{"Host", "127.0.0.1"}}, 403, "host no permitido\n"},
      {"page, IPv6 loopback", "/", {{"Host", "[::1]:7781"}}, 403, "host no permitido\n"},
      {"page, other port", "/", {{"Host", "127.0.0.1:7782"}}, 403, "host no permitido\n"},
      {"page, foreign name", "/", {{"Host", "evil.example:7781"}}, 403, "host no permitido\n"},
      {"page, no host", "/", {}, 403, "host no permitido\n"},
      // Only one Host may be read, so two are one too many, whichever is first.
      {"api, an allowed host and a foreign one",
       "/api/state",
       {{"Host", "127.0.0.1:7781"}, {"Host", "evil.example:7781"}, {"X-KAVO", "1"}},
       400,
       "petición no válida\n"},
      {"page, the allowed host twice",
       "/",
       {{"Host", "127.0.0.1:7781"}, {"host", "127.0.0.1:7781"}},
       400,
       "petición no válida\n"},
      {"api, foreign host even with the header",
       "/api/state",
       {{"Host", "evil.example:7781"}, {"X-KAVO", "1"}},
       403,
       "host no permitido\n"},
      {"api, no panel header", "/api/state", {{"Host", "127.0.0.1:7781"}}, 403, "prohibido\n"},
      {"api, X-KAVO true",
       "/api/state",
       {{"Host", "127.0.0.1:7781"}, {"X-KAVO", "true"}},
       403,
       "prohibido\n"},
      {"api, X-KAVO 11", "/api/state", {{"Host", "127.0.0.1:7781"}, {"X-KAVO", "11"}}, 403, "prohibido\n"},
      {"api, empty admin header",
       "/api/state",
       {{"Host", "127.0.0.1:7781"}, {"X-KAVO-Admin", ""}},
       403,
       "prohibido\n"},
      {"api, X-KAVO 1", "/api/state", {{"Host", "localhost:7781"}, {"X-KAVO", "1"}}, 200, "{"},
      // Any administration header passes the filter; its value is the guards' business.
      {"api, any admin header", "/api/state", {{"Host", "127.0.0.1:7781"}, {"X-KAVO-Admin", "x"}}, 200, "{"},
      {"unknown path", "/nada", {{"Host", "127.0.0.1:7781"}}, 404, "404 page not found\n"},
      {"unknown api path",
       "/api/nada",
       {{"Host", "127.0.0.1:7781"}, {"X-KAVO", "1"}},
       404,
       "404 page not found\n"},
      {"unknown api path, no header", "/api/nada", {{"Host", "127.0.0.1:7781"}}, 403, "prohibido\n"},
  };
  for (const auto& c : cases) {
    RawReply r = panel.raw("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403 || c.status == 400) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << c.name;
      // The filter's own refusals are not marked; everything behind it is.
      EXPECT_FALSE(r.headers.has("Cache-Control")) << c.name;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body)) << c.name << ": " << r.body;
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.name;
    }
  }
}

TEST(PanelHosts, ComeFromThePortOfTheListenAddressOnly) {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine;
  PanelServer panel(engine, clock, {}, "0.0.0.0:7781");
  EXPECT_EQ(panel.raw("GET", "/", {{"Host", "127.0.0.1:7781"}}).status, 200);
  EXPECT_EQ(panel.raw("GET", "/", {{"Host", "localhost:7781"}}).status, 200);
  EXPECT_EQ(panel.raw("GET", "/", {{"Host", "0.0.0.0:7781"}}).status, 403);
}

TEST_F(PanelTest, PageCarriesItsProtectiveHeaders) {
  RawReply r = panel.raw("GET", "/", {{"Host", "127.0.0.1:7781"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(
      r.headers.get("Content-Security-Policy"),
      "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
}

TEST_F(PanelTest, KnownPathWithAnotherMethodIsRefusedAfterTheFilter) {
  RawReply r = panel.page("POST", "/api/status", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  RawReply head = panel.page("HEAD", "/api/state");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(PanelTest, StateTellsSetupLoginVersionAndSystem) {
  auto state = [](bool loggedIn, bool needsSetup) {
    return fmt::format(R"({{"logged_in":{},"needs_setup":{},"version":"0.5.2","os":"{}"}})"
                       "\n",
                       loggedIn, needsSetup, kThisSystem);
  };
  const std::string anonymous = state(false, false);
  EXPECT_EQ(panel.page("GET", "/api/state").body, anonymous);
  EXPECT_EQ(panel.page("GET", "/api/state", "", "no-such-session").body, anonymous);
  const std::string session = panel.login(kPassword);
  EXPECT_EQ(panel.page("GET", "/api/state", "", session).body, state(true, false));
  EXPECT_EQ(panel.admin("GET", "/api/state").body, state(true, false));
  ASSERT_TRUE(engine.SetPanelHash(""));
  EXPECT_EQ(panel.page("GET", "/api/state").body, state(false, true));
}

TEST_F(PanelTest, GuardsLetThroughWhomTheyMust) {
  const std::string session = panel.login(kPassword);
  std::string wrongKey = PanelServer::kAdminKey;
  wrongKey.back() = wrongKey.back() == '0' ? '1' : '0';
  const std::string longerKey = std::string(PanelServer::kAdminKey) + "0";

  struct Caller {
    const char* name;
    std::function<RawReply(const std::string& method, const std::string& path, const std::string& body)> send;
    bool passesGuard;
    bool passesAdminOnly;
  };
  const Caller callers[] = {
      {"nobody", [&](auto& m, auto& p, auto& b) { return panel.page(m, p, b); }, false, false},
      {"session", [&](auto& m, auto& p, auto& b) { return panel.page(m, p, b, session); }, true, false},
      {"admin key", [&](auto& m, auto& p, auto& b) { return panel.admin(m, p, b); }, true, true},
      {"key with one wrong character",
       [&](auto& m, auto& p, auto& b) { return panel.admin(m, p, b, wrongKey); }, false, false},
      {"key one character longer", [&](auto& m, auto& p, auto& b) { return panel.admin(m, p, b, longerKey); },
       false, false},
  };
  struct Route {
    const char* method;
    const char* path;
    std::string body;
    bool adminOnly;
  } routes[] = {
      {"GET", "/api/status", "", false},
      {"POST", "/api/leave", "{}", false},
      {"POST", "/api/join", R"({"network":"Casa","password":"x"})", false},
      {"POST", "/api/password", R"({"current":")" + kPassword + R"(","new":"nueva123"})", false},
      {"POST", "/api/admin/password", R"({"password":"nueva123"})", true},
  };
  for (const auto& caller : callers) {
    for (const auto& route : routes) {
      RawReply r = caller.send(route.method, route.path, route.body);
      const bool passes = route.adminOnly ? caller.passesAdminOnly : caller.passesGuard;
      std::string label = std::string(caller.name) + " " + route.path;
      if (passes) {
        EXPECT_EQ(r.status, 200) << label << ": " << r.body;
      } else if (route.adminOnly) {
        EXPECT_EQ(r.status, 403) << label;
        EXPECT_EQ(r.body, R"({"error":"solo para administración local"})"
                          "\n")
            << label;
      } else {
        EXPECT_EQ(r.status, 401) << label;
        EXPECT_EQ(r.body, R"({"error":"Introduce la contraseña del visor"})"
                          "\n")
            << label;
      }
    }
    // The password routes change the hash and end sessions; start each caller afresh.
    ASSERT_TRUE(engine.SetPanelHash(viewerHash()));
  }
}

TEST(PanelAdminKey, AnEmptyKeyMakesNobodyAdministrator) {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine(cannedStatus(), viewerHash());
  PanelOptions options{.clock = &clock};
  net::Router router = UIHandler(engine, "127.0.0.1:7781", "", "0.5.2", options);
  net::ServerRequest r;
  r.method = "GET";
  r.path = r.target = "/api/status";
  r.headers.set("Host", "127.0.0.1:7781");
  r.headers.set("X-KAVO", "1");
  r.headers.set("X-KAVO-Admin", "");
  EXPECT_EQ(router.serve(r).status, 401);
  r.headers.set("X-KAVO-Admin", "x");
  EXPECT_EQ(router.serve(r).status, 401);
}

TEST_F(PanelTest, StatusIsTheEnginesSnapshotWithMarkupEscaped) {
  RawReply r = panel.admin("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"state":"conectado","server":"https://coord.example","network":"Casa",)"
            R"("name":"\u003cb\u003eportátil\u003c/b\u003e \u0026 co","ip":"10.77.0.3","online":1,)"
            R"("peers":[{"id":4,"name":"sobremesa","os":"","ip":"10.77.0.4","online":true,"path":"directo",)"
            R"("endpoint":"192.168.1.20:41641","rtt_ms":0,"last_handshake":0,"rx_bytes":0,"tx_bytes":0}]})"
            "\n");
}

TEST_F(PanelTest, JoinRefusesBodiesItCannotRead) {
  const std::string invalid = "petición no válida";
  testing::expectRefusals(
      [&](const std::string& body) { return panel.admin("POST", "/api/join", body); },
      {
          {"empty", "", 400, invalid},
          {"not JSON", "network=Casa", 400, invalid},
          {"a list", R"(["Casa"])", 400, invalid},
          {"create as text", R"({"network":"Casa","password":"x","create":"true"})", 400, invalid},
          {"object past 8192 bytes",
           R"({"network":"Casa","password":"x","name":")" + std::string(9000, 'a') + R"("})", 400, invalid},
      });
  EXPECT_TRUE(engine.joins().empty());
}

TEST_F(PanelTest, JoinPassesTheFieldsAndAnswersTheFreshStatus) {
  // Keys match without regard to case; what follows the first object is never read.
  RawReply r =
      panel.admin("POST", "/api/join",
                  R"({"NETWORK":"Oficina","password":"clave","create":true,"extra":1} {"network":"x"})" +
                      std::string(9000, ' '));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(engine.joins(), (std::vector<JoinCall>{{"", "Oficina", "clave", "", true}}));
  auto status = json::decode<client::Status>(r.body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Network, "Oficina");
  EXPECT_EQ(status->State, "conectado");

  engine.setJoinError(Error("la contraseña de la red no es correcta"));
  r = panel.admin("POST", "/api/join", R"({"network":"Oficina","password":"mala"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"la contraseña de la red no es correcta"})"
                    "\n");
}

TEST_F(PanelTest, LeaveAnswersTheStatusOrTheEnginesError) {
  RawReply r = panel.admin("POST", "/api/leave", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::decode<client::Status>(r.body)->State, "desconectado");

  engine.setLeaveError(Error("no se puede guardar config.json"));
  r = panel.admin("POST", "/api/leave");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"no se puede guardar config.json"})"
                    "\n");
  EXPECT_EQ(engine.leaves(), 2);
}

TEST_F(PanelTest, AdminPasswordSetsTheHashAndEndsEverySession) {
  const std::string session = panel.login(kPassword);
  RawReply r = panel.admin("POST", "/api/admin/password", R"({"password":"otra-clave"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})"
                    "\n");
  EXPECT_TRUE(r.setCookies().empty());
  EXPECT_TRUE(panelPasswordMatches(engine.PanelHash(), "otra-clave"));
  EXPECT_EQ(panel.page("GET", "/api/status", "", session).status, 401);
}

TEST_F(PanelTest, AdminPasswordRefusals) {
  testing::expectRefusals(
      [&](const std::string& body) { return panel.admin("POST", "/api/admin/password", body); },
      {
          {"empty body", "", 400, "petición no válida"},
          {"password as a number", R"({"password":123456})", 400, "petición no válida"},
          {"five characters", R"({"password":"abcde"})", 400,
           "la contraseña debe tener al menos 6 caracteres"},
          {"73 bytes", R"({"password":")" + std::string(73, 'a') + R"("})", 400,
           "la contraseña es demasiado larga (máximo 72 caracteres)"},
      });
  EXPECT_EQ(engine.PanelHash(), viewerHash());

  const std::string session = panel.login(kPassword);
  engine.setSaveError(Error("disco lleno"));
  RawReply r = panel.admin("POST", "/api/admin/password", R"({"password":"otra-clave"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"disco lleno"})"
                    "\n");
  // Nothing succeeded, so the sessions stay.
  EXPECT_EQ(panel.page("GET", "/api/status", "", session).status, 200);
}

}  // namespace
}  // namespace kavo::client
