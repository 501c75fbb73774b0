// kavo join: joins (or creates) a network through the running node.

#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {
namespace {

// The join body, its keys in ascending order.
struct joinBody {
  bool create = false;
  std::string name, network, password, server;
  template <class F>
  void fields(F& f) {
    f("create", create);
    f("name", name);
    f("network", network);
    f("password", password);
    f("server", server);
  }
};

}  // namespace

Result<void> cmdJoin(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("join");
  opts o;
  commonFlags(fs, o);
  joinBody body;
  fs.stringVar(body.server, "server", KAVO_DEFAULT_SERVER, "servidor (solo para pruebas)");
  fs.stringVar(body.network, "network", "", "nombre de la red");
  fs.stringVar(body.password, "password", "", "contraseña de la red");
  fs.boolVar(body.create, "create", false, "crear la red");
  fs.stringVar(body.name, "name", "", "nombre de este equipo");
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  if (body.network.empty() || body.password.empty()) return Error("faltan -network o -password");

  auto api = newLocal(o, true);
  if (!api) return api.error();
  client::Status status;
  if (auto r = api->do_("POST", "/api/join", &body, &status); !r) return r;
  cli.out << "Conectado a " << quote(status.Network) << " como " << status.Name << " (" << status.IP << ")\n"
          << std::flush;
  return ok();
}

}  // namespace kavo::cmd
