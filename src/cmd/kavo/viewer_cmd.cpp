// kavo viewer: opens the running node's viewer in a browser window.

#include <ostream>

#include "base/flags.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

Result<void> cmdViewer(Cli& cli, std::span<const std::string> args) {
  auto o = parseCommonFlags(cli, "viewer", args);
  if (!o) return o.error();
  if (!getState(*o)) return Error(kServiceNotRunning);
  const std::string url = "http://" + o->ui + "/";
  if (canOpenViewer()) {
    openViewer(url);
    cli.out << "Abriendo el visor: " << url << '\n' << std::flush;
  } else {
    // The panel answers only on this machine's loopback: from elsewhere, through a tunnel to it
    // whose local end has the same port, since the panel checks the Host header's port.
    const std::string port = o->ui.substr(o->ui.rfind(':') + 1);
    cli.out << "No hay escritorio en este equipo. Abre el visor en un navegador: " << url
            << "\nDesde otro equipo, a través de un túnel: ssh -L " << port << ":" << o->ui
            << " ESTE_EQUIPO\n"
            << std::flush;
  }
  return ok();
}

}  // namespace kavo::cmd
