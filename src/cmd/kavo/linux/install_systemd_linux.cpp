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

namespace kavo::cmd {
namespace {

constexpr std::string_view kNoPasswordYetLinux =
    "Sin contraseña no se podrá abrir el visor.\n\nPodrás crearla después con «sudo kavo set-password».";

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
                            const installOptions& o) {
  // A server or a password file that cannot be read stops the installation before anything has
  // changed.
  auto server = serviceServer(sys, o.server);
  if (!server) return server.error();
  std::optional<std::string> password;
  if (!o.passwordFile.empty()) {
    auto read = readPasswordFile(o.passwordFile);
    if (!read) return read.error();
    password = std::move(*read);
  }
  auto running = sys.executablePath();
  if (!running) return running.error();
  serviceManager& services = sys.services();
  if (services.installed())
    (void)withService(services, [&](serviceHandle& svc) { return stopStep(svc, sys.clock()); });
  if (!samePath(*running, places.exe)) {
    if (auto r = copyProgram(*running, places.exe); !r) return r;
  }

  const std::string stateDir = sys.stateDir();
  sys.protectStateDir(stateDir);
  if (password) {
    if (auto r = client::SetPanelPasswordOffline(stateDir, *password); !r) return r;
  } else if (!o.quiet) {
    if (auto r = askViewerPassword(cli, sys, kNoPasswordYetLinux); !r) return r;
  }

  if (auto r = services.registerService(places.exe, *server); !r) return r;
  auto started = withService(services, [&](serviceHandle& svc) { return startStep(svc, sys.clock()); });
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
  return installSystemd(cli, systemInstall(), systemdPlaces{}, o);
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
