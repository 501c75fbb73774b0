// kavo install and kavo uninstall on Linux: the program in /usr/local/bin, the unit
// solvane-vpn.service in /etc/systemd/system, the state in /var/lib/solvane-vpn.

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "base/flags.h"
#include "client/panel_password.h"
#include "cmd/kavo/systemd.h"
#include "os/console.h"
#include "os/elevation.h"
#include "os/files.h"
#include "os/statedir.h"

namespace kavo::cmd {
namespace {

constexpr std::string_view kNoPasswordYetLinux =
    "Sin contraseña no se podrá abrir el visor.\n\nPodrás crearla después con «sudo kavo set-password».";
// The next step where no systemd runs (a container, a chroot): the node in the foreground.
constexpr std::string_view kWithoutSystemd =
    "Sin systemd, arranca el nodo en primer plano con «sudo kavo service» (sigue en marcha hasta Ctrl+C)";

bool systemdRuns(const systemdPlaces& places) {
  std::error_code ec;
  return std::filesystem::is_directory(places.bootedMarker, ec);
}

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// Written beside the old program and renamed over it, so that a program still running from there
// keeps its own file and nobody ever sees half of the new one.
Result<void> copyProgram(const std::string& from, const std::string& to) {
  auto content = os::readFile(from);
  if (!content) return errorf("copiando el programa: {}", content.error());
  if (auto r = os::makeDirs(os::parentDir(to)); !r) return errorf("copiando el programa: {}", r.error());
  if (auto r = os::replaceFile(to, *content); !r)
    return errorf("copiando el programa a {}: {}", to, r.error());
  std::error_code ec;
  using std::filesystem::perms;
  std::filesystem::permissions(
      to, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
      ec);
  if (ec) return errorf("copiando el programa a {}: {}", to, Error(ec.message()));
  return ok();
}

}  // namespace

Result<void> installSystemd(Cli& cli, installSystem& sys, const systemdPlaces& places,
                            const installOptions& o, std::istream& in) {
  // Whatever can refuse the installation comes before its first change: the server given, the
  // program's own path, the password given, or the question for one (which fails without a
  // terminal).
  auto server = serviceServer(sys, o.server);
  if (!server) return server.error();
  auto running = sys.executablePath();
  if (!running) return running.error();
  auto password = givenPassword({o.passwordFile, o.passwordStdin}, in);
  if (!password) return password.error();
  const std::string stateDir = sys.stateDir();
  if (auto r = os::checkStateDir(stateDir); !r) return r;
  bool declined = false;
  if (!*password && !o.quiet && !client::HasPanelPassword(stateDir)) {
    auto answer = promptViewerPassword(sys);
    if (!answer) return answer.error();
    *password = std::move(*answer);
    declined = !*password;
  }

  serviceManager& services = sys.services();
  if (services.installed())
    (void)withService(services, [&](serviceHandle& svc) { return stopStep(svc, sys.clock()); });
  if (!samePath(*running, places.exe)) {
    if (auto r = copyProgram(*running, places.exe); !r) return r;
  }
  sys.protectStateDir(stateDir);
  if (*password) {
    if (auto r = client::SetPanelPasswordOffline(stateDir, **password); !r) return r;
  }
  if (declined) cli.msgBox(kNoPasswordYetLinux, os::kBoxInfo);

  if (auto r = services.registerService(places.exe, *server); !r) return r;
  auto started = withService(services, [&](serviceHandle& svc) { return startStep(svc, sys.clock()); });
  if (!started && !systemdRuns(places))
    return errorf("{} está instalado y activado, pero {}. {}", kUnitName, started.error(), kWithoutSystemd);
  if (!started) return errorf("{} está instalado y activado, pero {}", kUnitName, started.error());
  if (!o.quiet)
    cli.msgBox(
        "Solvane VPN se ha instalado como servicio (solvane-vpn.service).\n\nÚnete a una red con «kavo join "
        "-network NOMBRE -password CONTRASEÑA» y mira los equipos con «kavo status».",
        os::kBoxInfo);
  return ok();
}

Result<void> removeSystemd(installSystem& sys, const systemdPlaces& places) {
  if (auto removed = removeService(sys); !removed) return removed;
  // A program that runs from there keeps its open file; the name goes at once.
  std::error_code ec;
  std::filesystem::remove(places.exe, ec);
  if (ec) return errorf("no se pudo borrar {}: {}", places.exe, Error(ec.message()));
  return ok();
}

Result<void> cmdInstallSystemd(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("install");
  installOptions o;
  installFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  if (!os::isElevated()) return Error("hay que ejecutarlo como administrador (root)");
  return installSystemd(cli, systemInstall(), systemdPlaces{}, o, std::cin);
}

Result<void> cmdUninstallSystemd(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("uninstall");
  uninstallOptions o;
  uninstallFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  if (!os::isElevated()) return Error("hay que ejecutarlo como administrador (root)");
  return uninstallAction(
      cli, systemInstall(), o, std::cin, [] { leaveNetwork(defaultOpts()); },
      [](installSystem& sys) { return removeSystemd(sys, systemdPlaces{}); });
}

}  // namespace kavo::cmd
