#include "cmd/kavo/run.h"

#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "client/adminkey.h"
#include "client/config.h"
#include "cmd/kavo/cmd_test_util.h"
#include "cmd/kavo/local.h"
#include "net/tcp.h"

namespace kavo::cmd {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
using testing::TempDir;

std::string freeViewerAddress() {
  auto probe = net::TcpListener::listen(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 0));
  return probe ? "127.0.0.1:" + std::to_string((*probe)->localAddr().port()) : "127.0.0.1:1";
}

// runEngine on a thread of its own, stopped by the test.
struct RunningEngine {
  std::stop_source stop;
  Result<void> outcome = Error("sin terminar");
  std::atomic<int> started{0};
  std::thread thread;

  RunningEngine(const opts& o, std::optional<joinOpts> join = std::nullopt) {
    thread = std::thread(
        [this, o, join] { outcome = runEngine(stop.get_token(), o, join, [this] { started++; }); });
  }
  ~RunningEngine() { finish(); }
  void finish() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(RunEngine, ServesThePanelUntilStoppedAndRefusesASecondCopy) {
  LogCapture logs;
  TempDir state;
  const opts o{state.path(), freeViewerAddress(), "SolvaneVPN", 0};
  RunningEngine first(o);
  auto panel = waitPanel(o, 10s);
  ASSERT_TRUE(panel) << panel.error().message();
  EXPECT_TRUE(panel->NeedsSetup);
  for (int i = 0; i < 100 && first.started == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first.started, 1);

  // The administration key it made lets the command line in.
  auto key = client::ReadAdminKey(state.path());
  ASSERT_TRUE(key);
  auto api = newLocalWith(o, true, true);
  ASSERT_TRUE(api);
  client::Status status;
  ASSERT_TRUE(api->do_<none>("GET", "/api/status", nullptr, &status));
  EXPECT_EQ(status.State, "desconectado");

  TempDir otherState;
  std::stop_source never;
  auto second = runEngine(never.get_token(), {otherState.path(), o.ui, "SolvaneVPN", 0}, std::nullopt, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("el visor " + o.ui +
                                                   " no está disponible (¿hay otra copia en marcha?): "))
      << second.error().message();
  EXPECT_TRUE(getState(o));

  first.finish();
  EXPECT_TRUE(first.outcome) << first.outcome.error().message();
  EXPECT_FALSE(getState(o));
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Solvane VPN 0.5.2: visor en http://" + o.ui + "/");
  EXPECT_EQ(lines.back(), "cerrando…");
  // The key survives a restart.
  RunningEngine again(o);
  ASSERT_TRUE(waitPanel(o, 10s));
  EXPECT_EQ(client::ReadAdminKey(state.path()).value_or(""), *key);
}

TEST(RunEngine, AFailedAutomaticJoinEndsTheRun) {
  LogCapture logs;
  TempDir state;
  const opts o{state.path(), freeViewerAddress(), "SolvaneVPN", 0};
  std::stop_source never;
  int started = 0;
  auto r =
      runEngine(never.get_token(), o,
                joinOpts{"http://" + testing::deadAddress(), "Casa", "clave", "", false}, [&] { started++; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("alta en la red: ")) << r.error().message();
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(getState(o));
}

// The join's completion (the password kavo run asks for) runs only when a join is to happen, and
// its failure ends the run as a failed join does.
TEST(RunEngine, AJoinIsCompletedOnlyWhenItHappens) {
  LogCapture logs;
  TempDir state;
  opts o{state.path(), freeViewerAddress(), "SolvaneVPN", 0};
  o.server = "http://" + testing::deadAddress();
  client::Config joined;
  joined.Server = o.server;
  joined.Network = "Casa";
  joined.Token = std::string(32, 'a');
  ASSERT_TRUE(client::saveConfig(client::configPath(state.path()), joined));
  int asked = 0;
  auto ask = [&](joinOpts&) -> Result<void> {
    asked++;
    return Error("falta la contraseña de la red");
  };

  std::stop_source stop;
  std::thread stopper([&] {
    (void)waitPanel(o, 10s);
    stop.request_stop();
  });
  EXPECT_TRUE(runEngine(stop.get_token(), o, joinOpts{"", "casa", "", "", false}, {}, ask));
  stopper.join();
  EXPECT_EQ(asked, 0) << "already in that network: nothing to ask";

  std::stop_source never;
  auto r = runEngine(never.get_token(), o, joinOpts{"", "Otra", "", "", false}, {}, ask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "alta en la red: falta la contraseña de la red");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(getState(o));
}

TEST(RunEngine, ABadViewerAddressIsReported) {
  TempDir state;
  std::stop_source never;
  auto r = runEngine(never.get_token(), {state.path(), "127.0.0.1:99999", "SolvaneVPN", 0}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("el visor 127.0.0.1:99999 no está disponible"))
      << r.error().message();
}

#ifndef _WIN32
// A state folder that others may write to is refused before anything in it is read or written:
// a link planted there stays unfollowed, and no key is made.
TEST(RunEngine, RefusesAStateFolderOthersMayWriteTo) {
  TempDir state, elsewhere;
  ::chmod(state.path().c_str(), 0777);
  std::filesystem::create_symlink(elsewhere.file("robado"), state.file("config.json.tmp"));
  std::stop_source never;
  auto r =
      runEngine(never.get_token(), {state.path(), freeViewerAddress(), "SolvaneVPN", 0}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("la carpeta de estado " + state.path() +
                                              " admite escritura de otros usuarios (modo 777)"))
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("robado")));
  EXPECT_FALSE(std::filesystem::exists(state.file("config.json")));
  EXPECT_FALSE(std::filesystem::exists(client::adminKeyPath(state.path())));
}
#endif

}  // namespace
}  // namespace kavo::cmd
