#include "client/sessions.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <vector>

#include "crypto/bcrypt.h"

#include "client/panel_password.h"
#include "client/testing/panel_harness.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::FakePanelEngine;
using testing::PanelServer;
using testing::RawReply;
using testing::sessionFrom;
using testing::viewerHash;

const std::string kPassword = testing::kViewerPassword;

std::string loginBody(const std::string& password) {
  return R"({"password":")" + password + R"("})";
}
std::string changeBody(const std::string& current, const std::string& next) {
  return R"({"current":")" + current + R"(","new":")" + next + R"("})";
}
std::string errorBody(const std::string& message) {
  return R"({"error":")" + message + "\"}\n";
}

struct SessionsTest : ::testing::Test {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine{{}, viewerHash()};
  PanelServer panel{engine, clock};

  int statusWith(const std::string& session) { return panel.page("GET", "/api/status", "", session).status; }
};

TEST_F(SessionsTest, LoginSetsAStrictSessionCookie) {
  RawReply r = panel.page("POST", "/api/login", loginBody(kPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_EQ(r.setCookies().size(), 1u);
  const std::string token = sessionFrom(r);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.setCookies()[0], "kavo_session=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(statusWith(token), 200);
  EXPECT_NE(panel.login(kPassword), token);
}

TEST_F(SessionsTest, LoginRefusals) {
  testing::expectRefusals(
      [&](const std::string& body) { return panel.page("POST", "/api/login", body); },
      {
          {"empty body", "", 400, "petición no válida"},
          {"password as a number", R"({"password":5})", 400, "petición no válida"},
          {"object past 4096 bytes", loginBody(std::string(5000, 'a')), 400, "petición no válida"},
          {"wrong password", loginBody("incorrecta"), 401, "Contraseña incorrecta"},
      });
}

TEST_F(SessionsTest, SessionSlidesForEightHoursOfDisuse) {
  const std::string session = panel.login(kPassword);
  clock.advance(7h + 59min);
  EXPECT_EQ(statusWith(session), 200);
  // Renewed by that check: another almost-eight hours are fine, and the state route renews too.
  clock.advance(7h + 59min);
  EXPECT_NE(panel.page("GET", "/api/state", "", session).body.find("\"logged_in\":true"), std::string::npos);
  clock.advance(8h);
  EXPECT_EQ(statusWith(session), 200);
  clock.advance(8h + 1s);
  EXPECT_EQ(statusWith(session), 401);
  // Removed, not merely refused: time cannot bring it back.
  EXPECT_EQ(statusWith(session), 401);
}

TEST_F(SessionsTest, FiveFailuresInFiveMinutesBlockEveryone) {
  const std::string session = panel.login(kPassword);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(panel.page("POST", "/api/login", loginBody("mala")).status, 401);
    clock.advance(1min);
  }
  // A wrong current password at a password change counts in the same list.
  RawReply change = panel.page("POST", "/api/password", changeBody("mala", "nueva-clave"), session);
  EXPECT_EQ(change.status, 401);
  EXPECT_EQ(change.body, errorBody("La contraseña actual no es correcta"));

  RawReply blocked = panel.page("POST", "/api/login", loginBody(kPassword));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, errorBody("Demasiados intentos. Espera 5 minutos."));
  EXPECT_EQ(panel.page("POST", "/api/password", changeBody(kPassword, "nueva-clave"), session).status, 429);

  // Blocked attempts are not recorded: the block lifts when the first failure leaves the window.
  clock.advance(1min - 1s);
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 429);
  clock.advance(1s);
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 200);
  // A success does not clear the list: one more failure blocks again.
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody("mala")).status, 401);
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 429);
}

// The answer names the administrator's way to create the password on the panel's system.
TEST(SessionsSetup, WithoutAPasswordLoginAsksForSetupBeforeAnyThrottle) {
  const struct {
    const char* system;
    const char* text;
  } cases[] = {
      {"windows",
       "Todavía no hay contraseña del visor. Créala con «Solvane VPN — Cambiar contraseña» (como "
       "administrador)."},
      {"linux", "Todavía no hay contraseña del visor. Créala con «sudo kavo set-password»."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    kavo::testing::FakeClock clock;
    FakePanelEngine engine({}, viewerHash());
    PanelServer panel(engine, clock, 0ms, PanelServer::kHost, c.system);
    for (int i = 0; i < 5; i++) panel.page("POST", "/api/login", loginBody("mala"));
    ASSERT_TRUE(engine.SetPanelHash(""));
    RawReply r = panel.page("POST", "/api/login", loginBody(kPassword));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, errorBody(c.text));
  }
}

// Setting a new password as administrator (kavo set-password) is the way out of a block.
TEST_F(SessionsTest, TheAdministratorsNewPasswordEndsABlock) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(panel.page("POST", "/api/login", loginBody("mala")).status, 401);
  ASSERT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 429);
  ASSERT_EQ(panel.admin("POST", "/api/admin/password", R"({"password":"otra-clave"})").status, 200);
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody("otra-clave")).status, 200);
}

TEST_F(SessionsTest, WithoutAPasswordAChangeThroughTheAdminKeyFailsAndCounts) {
  ASSERT_TRUE(engine.SetPanelHash(""));
  for (int i = 0; i < 5; i++) {
    RawReply r = panel.admin("POST", "/api/password", changeBody("", "nueva-clave"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("La contraseña actual no es correcta"));
  }
  EXPECT_EQ(panel.admin("POST", "/api/password", changeBody("", "nueva-clave")).status, 429);
  EXPECT_EQ(engine.PanelHash(), "");
}

TEST(SessionsDelay, AWrongLoginWaitsBeforeAnswering) {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine({}, viewerHash());
  PanelServer panel(engine, clock, kWrongLoginDelay);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody("mala")).status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// The place in the failure list is taken before the comparison: wrong passwords sent all at once
// cannot all be compared while the list still looks short. A slower hash widens the window in
// which they would otherwise slip past the count together.
TEST(SessionsThrottle, ParallelWrongLoginsCompareAtMostFivePasswords) {
  kavo::testing::FakeClock clock;
  FakePanelEngine engine({}, *crypto::bcryptHash(kPassword, 8));
  PanelServer panel(engine, clock);
  std::vector<std::future<RawReply>> replies;
  for (int i = 0; i < 40; i++)
    replies.push_back(
        std::async(std::launch::async, [&] { return panel.page("POST", "/api/login", loginBody("mala")); }));
  std::map<int, int> byStatus;
  for (auto& r : replies) {
    RawReply reply = r.get();
    ++byStatus[reply.status];
    if (reply.status == 429) {
      EXPECT_EQ(reply.body, errorBody("Demasiados intentos. Espera 5 minutos."));
    }
  }
  EXPECT_EQ(byStatus, (std::map<int, int>{{401, 5}, {429, 35}}));
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 429);
}

TEST_F(SessionsTest, PasswordChangeKeepsTheCallerAndLogsOutEveryoneElse) {
  const std::string mine = panel.login(kPassword);
  const std::string other = panel.login(kPassword);
  RawReply r = panel.page("POST", "/api/password", changeBody(kPassword, "nueva-clave"), mine);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  const std::string fresh = sessionFrom(r);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(statusWith(fresh), 200);
  EXPECT_EQ(statusWith(mine), 401);
  EXPECT_EQ(statusWith(other), 401);
  EXPECT_TRUE(panelPasswordMatches(engine.PanelHash(), "nueva-clave"));
  EXPECT_EQ(panel.page("POST", "/api/login", loginBody(kPassword)).status, 401);
}

TEST_F(SessionsTest, PasswordChangeRefusals) {
  const std::string session = panel.login(kPassword);
  testing::expectRefusals(
      [&](const std::string& body) { return panel.page("POST", "/api/password", body, session); },
      {
          {"empty body", "", 400, "petición no válida"},
          {"new as a list", R"({"current":"correcta1","new":["x"]})", 400, "petición no válida"},
          {"new too short", changeBody(kPassword, "corta"), 400,
           "la contraseña debe tener al menos 6 caracteres"},
          {"new too long", changeBody(kPassword, std::string(73, 'a')), 400,
           "la contraseña es demasiado larga (máximo 72 caracteres)"},
      });
  EXPECT_EQ(engine.PanelHash(), viewerHash());
  EXPECT_EQ(statusWith(session), 200);

  engine.setSaveError(Error("disco lleno"));
  RawReply r = panel.page("POST", "/api/password", changeBody(kPassword, "nueva-clave"), session);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("disco lleno"));
}

TEST_F(SessionsTest, LogoutEndsTheSessionAndAlwaysClearsTheCookie) {
  const std::string clearing = "kavo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  RawReply none = panel.page("POST", "/api/logout");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ok\":true}\n");
  EXPECT_EQ(none.setCookies(), std::vector<std::string>{clearing});

  const std::string session = panel.login(kPassword);
  const std::string kept = panel.login(kPassword);
  RawReply out = panel.page("POST", "/api/logout", "", session);
  EXPECT_EQ(out.setCookies(), std::vector<std::string>{clearing});
  EXPECT_EQ(statusWith(session), 401);
  EXPECT_EQ(statusWith(kept), 200);
}

TEST_F(SessionsTest, OnlyTheFirstSessionCookieCounts) {
  const std::string session = panel.login(kPassword);
  auto withCookies = [&](const std::string& cookies) {
    return panel
        .raw("GET", "/api/status", {{"Host", PanelServer::kHost}, {"X-KAVO", "1"}, {"Cookie", cookies}})
        .status;
  };
  EXPECT_EQ(withCookies("kavo_session=" + session + "; kavo_session=otra"), 200);
  EXPECT_EQ(withCookies("kavo_session=otra; kavo_session=" + session), 401);
  EXPECT_EQ(withCookies("kavo_session=; kavo_session=" + session), 401);
  EXPECT_EQ(withCookies("tema=oscuro; kavo_session=" + session), 200);
}

TEST_F(SessionsTest, AdminKeyPassesWithoutTouchingSessions) {
  EXPECT_EQ(panel.admin("GET", "/api/status").status, 200);
  const std::string session = panel.login(kPassword);
  clock.advance(8h + 1s);
  EXPECT_EQ(panel.admin("GET", "/api/status").status, 200);
  EXPECT_EQ(statusWith(session), 401);
}

}  // namespace
}  // namespace kavo::client
