#include "cmd/kavo/default_launch.h"

#include <fmt/format.h>

#include "cmd/kavo/install.h"
#include "cmd/kavo/service.h"
#include "cmd/kavo/setpassword.h"
#include "os/console.h"
#include "os/elevation.h"

namespace kavo::cmd {
namespace {

constexpr std::chrono::seconds kPanelWait{20};

bool ask(Cli& cli, const std::string& question) {
  return cli.msgBox(question, os::kBoxQuestion) == os::kAnswerYes;
}

// No panel answers: start or install the service, then wait for its panel.
Result<std::optional<panelState>> bringServiceUp(Cli& cli, const launchDeps& deps) {
  if (deps.serviceInstalled()) {
    if (!ask(cli, "El servicio Solvane VPN está detenido.\n\n¿Quieres iniciarlo?")) return std::nullopt;
    if (auto r = deps.startService(); !r) return r.error();
  } else {
    if (!ask(cli,
             "Solvane VPN no está instalado en este equipo.\n\n¿Quieres instalarlo ahora como servicio? Se "
             "iniciará solo al encender el equipo."))
      return std::nullopt;
    if (auto r = deps.install(); !r) return r.error();
  }
  auto state = deps.waitPanel(kPanelWait);
  if (!state) return std::nullopt;
  return std::optional<panelState>(*state);
}

}  // namespace

Result<void> defaultLaunch(Cli& cli, const launchDeps& deps) {
  const std::string url = "http://" + defaultOpts().ui + "/";
  auto state = deps.getState();
  if (!state) {
    auto up = bringServiceUp(cli, deps);
    if (!up) return up.error();
    if (!*up) return ok();
    deps.openViewer(url);
    return ok();
  }

  std::optional<panelState> current = *state;
  if (newerVersion(KAVO_VERSION, state->Version) &&
      ask(cli, fmt::format("Hay instalada la versión {} de Solvane VPN.\n\n¿Actualizar a la versión {}?",
                           state->Version, KAVO_VERSION))) {
    if (auto r = deps.install(); !r) return r;
    auto after = deps.waitPanel(kPanelWait);
    current = after ? std::optional<panelState>(*after) : std::nullopt;
  }
  if (current && current->NeedsSetup) deps.setPassword();
  deps.openViewer(url);
  return ok();
}

Result<void> cmdDefault(Cli& cli, std::span<const std::string>) {
  const opts o = defaultOpts();
  launchDeps deps{
      [o] { return getState(o); },
      [o](std::chrono::milliseconds wait) { return waitPanel(o, wait); },
      serviceInstalled,
      [] { return os::elevatedOr("start", {}, startService); },
      [&cli] { return cmdInstall(cli, {}); },
      [&cli] { (void)cmdSetPassword(cli, {}); },
      openViewer,
  };
  return defaultLaunch(cli, deps);
}

}  // namespace kavo::cmd
