// kavo-panel-fixture: the node's real panel (routes, guards, sessions, the viewer page) over a
// scripted engine, for the viewer page's browser tests. See README.md for the options.

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/flags.h"
#include "client/panel.h"
#include "client/panel_password.h"
#include "fixture_engine.h"
#include "net/http_server.h"
#include "net/tcp.h"
#include "os/signals.h"

namespace {

using namespace kavo;

struct fixtureOptions {
  std::string ui, statusFile, password, adminKey, joinError, leaveError, saveError, system;
  uint64_t joinDelayMs = 0, sessionSeconds = 0, loginDelayMs = 400;
};

// The listen address with a port that was free a moment ago in place of port 0: the panel's
// allowed Host values need the real port before it listens.
Result<std::string> withRealPort(const std::string& ui) {
  if (!ui.ends_with(":0")) return ui;
  auto at = net::AddrPort::parse(ui);
  if (!at) return at.error();
  auto probe = net::TcpListener::listen(*at);
  if (!probe) return probe.error();
  return ui.substr(0, ui.size() - 1) + std::to_string((*probe)->localAddr().port());
}

int run(const std::vector<std::string>& args) {
  FlagSet fs("kavo-panel-fixture");
  fixtureOptions o;
  fs.stringVar(o.ui, "ui", "127.0.0.1:0", "dirección del visor (puerto 0: uno libre)");
  fs.stringVar(o.statusFile, "status", "", "fichero JSON con el estado que muestra el visor");
  fs.stringVar(o.password, "password", "", "contraseña del visor al empezar (vacía: sin contraseña)");
  fs.stringVar(o.adminKey, "admin-key", "", "clave de administración (vacía: ninguna)");
  fs.stringVar(o.joinError, "join-error", "", "error con el que fallan las altas");
  fs.stringVar(o.leaveError, "leave-error", "", "error con el que fallan las bajas");
  fs.stringVar(o.saveError, "save-error", "", "error con el que falla guardar la contraseña");
  fs.uintVar(o.joinDelayMs, "join-delay-ms", 0, "espera de cada alta, en milisegundos");
  fs.uintVar(o.sessionSeconds, "session-seconds", 0, "duración de las sesiones (0: 8 horas)");
  fs.uintVar(o.loginDelayMs, "login-delay-ms", 400, "espera tras una contraseña incorrecta");
  fs.stringVar(o.system, "os", client::kThisSystem, "sistema que dice el panel (windows o linux)");
  if (auto r = fs.parseOrExit(args); !r) return requestedExit(r.error()).value_or(2);

  std::string hash;
  if (!o.password.empty()) {
    auto h = client::HashPanelPassword(o.password);
    if (!h) {
      std::cerr << "kavo-panel-fixture: " << h.error().message() << "\n";
      return 2;
    }
    hash = *h;
  }
  fixture::FileStatusEngine engine(o.statusFile, hash);
  if (auto r = engine.load(); !r) {
    std::cerr << "kavo-panel-fixture: " << r.error().message() << "\n";
    return 2;
  }
  if (!o.joinError.empty()) engine.fake.setJoinError(Error(o.joinError));
  if (!o.leaveError.empty()) engine.fake.setLeaveError(Error(o.leaveError));
  if (!o.saveError.empty()) engine.fake.setSaveError(Error(o.saveError));
  engine.fake.setJoinDelay(std::chrono::milliseconds(o.joinDelayMs));

  client::PanelOptions panel{.system = o.system,
                             .wrongLoginDelay = std::chrono::milliseconds(o.loginDelayMs)};
  if (o.sessionSeconds > 0) panel.sessionLifetime = std::chrono::seconds(o.sessionSeconds);

  os::StopSignal stop;
  auto ui = withRealPort(o.ui);
  if (!ui) {
    std::cerr << "kavo-panel-fixture: " << ui.error().message() << "\n";
    return 1;
  }
  auto server = net::HttpServer::Listen(*ui, client::UIHandler(engine, *ui, o.adminKey, KAVO_VERSION, panel));
  if (!server) {
    std::cerr << "kavo-panel-fixture: " << *ui << ": " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "kavo-panel-fixture: visor en http://" << *ui << "/" << std::endl;

  std::mutex mu;
  std::condition_variable_any stopped;
  std::unique_lock lock(mu);
  stopped.wait(lock, stop.token(), [] { return false; });
  (void)(*server)->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
