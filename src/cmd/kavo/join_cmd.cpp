// kavo join: joins (or creates) a network through the running node.

#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {
namespace {

// Told after the option list: where a join without -server goes, as the running node says, or
// else as it is decided.
std::string defaultServerNote(const opts& o) {
  if (auto server = nodeDefaultServer(o))
    return "Sin -server, el alta va al servidor por defecto de este equipo: " + *server + "\n";
  return std::string(
             "Sin -server, el alta va al servidor por defecto de este equipo: el -server de su "
             "servicio (kavo install -server) o, si no tiene, https://") +
         KAVO_DEFAULT_SERVER + "\n";
}

}  // namespace

Result<void> cmdJoin(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("join");
  opts o;
  commonFlags(fs, o);
  joinOpts body;
  networkPasswordSource password;
  // Empty unless given: the node then joins its own default server.
  fs.stringVar(body.server, "server", "", "servidor de coordinación (por defecto, el de este equipo)");
  joinFlags(fs, body, password);
  if (auto r = parseFlags(cli, fs, args); !r) {
    if (requestedExit(r.error()) == 0) cli.err << defaultServerNote(o) << std::flush;
    return r;
  }
  if (body.network.empty()) return Error("faltan -network o -password");
  if (auto r = readNetworkPassword(cli, body, password); !r) return r;

  auto api = newLocal(o, true);
  if (!api) return api.error();
  client::Status status;
  if (auto r = api->do_("POST", "/api/join", &body, &status); !r) return r;
  cli.out << "Conectado a " << quote(status.Network) << " como " << status.Name << " (" << status.IP << ")\n"
          << std::flush;
  return ok();
}

}  // namespace kavo::cmd
