#include "cmd/kavo/run.h"

#include <condition_variable>
#include <mutex>

#include "base/flags.h"
#include "base/log.h"
#include "client/adminkey.h"
#include "client/engine.h"
#include "client/panel.h"
#include "cmd/kavo/device_socket.h"
#include "cmd/kavo/local.h"
#include "net/http_server.h"
#include "os/elevation.h"
#include "os/signals.h"
#include "os/statedir.h"

namespace kavo::cmd {
namespace {

constexpr std::chrono::seconds kShutdownGrace{3};
constexpr std::chrono::seconds kHeaderLimit{10};

void waitFor(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

Result<void> runEngine(std::stop_token stop, const opts& o, const std::optional<joinOpts>& join,
                       const std::function<void()>& afterStart, const joinCompletion& complete) {
  // Nothing is read from the state directory, or written there, before it is known to be ours.
  os::protectStateDir(o.state);
  if (auto r = os::checkStateDir(o.state); !r) return r;
  // Declared before the engine, so that it outlives the engine's last call into it.
  deviceSocket socket;
  client::EngineOptions options;
  options.defaultServer = o.server;
  options.onDevice = [&socket](const std::string& ifName) { socket.onDevice(ifName); };
  auto engine = client::NewEngine(o.state, o.ifName, static_cast<uint16_t>(o.port), std::move(options));
  if (!engine) return engine.error();
  socket.attach(**engine);
  auto key = client::EnsureAdminKey(o.state);
  if (!key) return errorf("clave de administración: {}", key.error());

  auto panelEngine = client::panelEngineFor(**engine);
  net::HttpServerOptions serverOptions;
  serverOptions.headerTimeout = kHeaderLimit;
  auto server =
      net::HttpServer::Listen(o.ui, client::UIHandler(*panelEngine, o.ui, *key, KAVO_VERSION), serverOptions);
  if (!server)
    return errorf("el visor {} no está disponible (¿hay otra copia en marcha?): {}", o.ui, server.error());
  log::printf("{} {}: visor en http://{}/", KAVO_PRODUCT, KAVO_VERSION, o.ui);

  if (join && !join->network.empty() && !(*engine)->IsJoined(join->server, join->network)) {
    joinOpts j = *join;
    Result<void> joined = complete ? complete(j) : ok();
    if (joined) joined = (*engine)->Join(j.server, j.network, j.password, j.name, j.create);
    if (!joined) {
      server->reset();  // closes at once: nothing may keep talking to an engine that is going away
      return errorf("alta en la red: {}", joined.error());
    }
  } else {
    (*engine)->Start();
  }
  if (afterStart) afterStart();

  waitFor(stop);
  log::printf("cerrando…");
  (void)(*server)->Shutdown(kShutdownGrace);
  (*engine)->Close();
  return ok();
}

Result<void> cmdRun(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("run");
  opts o;
  commonFlags(fs, o);
  serverFlag(fs, o);
  bool noBrowser = false;
  joinOpts join;  // its server stays empty: the automatic join goes to the node's default, o.server
  networkPasswordSource password;
  fs.boolVar(noBrowser, "nobrowser", false, "no abrir el visor");
  joinFlags(fs, join, password, " (alta automática)");
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  if (!os::isElevated())
    return Error("hay que ejecutarlo como administrador (root) para crear la interfaz de red virtual");

  os::StopSignal stop;
  std::function<void()> openBrowser;
  if (!noBrowser) openBrowser = [url = "http://" + o.ui + "/"] { openViewer(url); };
  // The password is asked for only when the node is not in that network yet.
  return runEngine(stop.token(), o, join, openBrowser,
                   [&](joinOpts& j) { return readNetworkPassword(cli, j, password); });
}

}  // namespace kavo::cmd
