// kavo join: joins (or creates) a network through the running node.

#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

// Flags are checked before the node is contacted, so a missing name or password is reported even
// when no node is running. The network, name and address printed come from the node's reply, not
// from the flags.
Result<void> cmdJoin(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("join");
  opts o;
  commonFlags(fs, o);
  joinOpts body;
  joinFlags(fs, body);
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
