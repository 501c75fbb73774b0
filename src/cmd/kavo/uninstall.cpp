// kavo uninstall: the viewer password check, the removal in order, the optional purge of the
// configuration, and the detached command that removes the program folder after this process.

#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/flags.h"
#include "client/panel_password.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/local.h"
#include "os/console.h"
#include "os/elevation.h"
#include "os/files.h"

namespace kavo::cmd {
namespace {

constexpr int kPasswordAttempts = 3;
constexpr const char* kWrongPassword = "la contraseña no es correcta: no se ha desinstalado Solvane VPN";

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Result<void> removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(dir), ec);
  if (ec) return errorf("no se pudo borrar {}: {}", dir, ec.message());
  return ok();
}

// Up to three dialog attempts; the third wrong one shows no box of its own, the caller's error
// follows it.
Result<bool> askPasswordDialog(Cli& cli, installSystem& sys, const std::string& stateDir) {
  for (int attempt = 1; attempt <= kPasswordAttempts; attempt++) {
    auto answer =
        sys.promptSecret("Desinstalar Solvane VPN",
                         "Escribe la contraseña del visor para desinstalar Solvane VPN de este equipo.");
    if (!answer) return answer.error();
    if (!*answer) return false;
    if (client::CheckPanelPasswordOffline(stateDir, **answer)) return true;
    if (attempt < kPasswordAttempts) cli.msgBox("La contraseña no es correcta.", os::kBoxError);
  }
  return Error(kWrongPassword);
}

}  // namespace

void leaveNetwork(const opts& o) {
  auto api = newLocal(o, true);
  if (!api) return;
  const none empty;
  (void)api->do_<none, none>("POST", "/api/leave", &empty, nullptr);
}

std::string selfRemovalCommandLine(const std::string& programDir) {
  // /d: no AutoRun command from the registry runs inside this elevated cmd.
  return "cmd.exe /d /c for /l %i in (1,1,60) do ( if exist \"" + programDir + "\" ( rmdir /s /q \"" +
         programDir + "\" 2>nul & ping -n 2 127.0.0.1 >nul ) )";
}

bool selfRemovalAccepts(const std::string& programDir) {
  return programDir.find_first_of("\"%!\r\n") == std::string::npos;
}

Result<bool> uninstallAllowed(Cli& cli, installSystem& sys, const std::string& stateDir,
                              const uninstallOptions& o, std::istream& in) {
  auto candidate = givenPassword({o.passwordFile, o.passwordStdin}, in);
  if (!candidate) return candidate.error();
  if (!client::HasPanelPassword(stateDir)) {
    if (o.quiet) return true;
    return cli.msgBox("¿Desinstalar Solvane VPN de este equipo?", os::kBoxQuestion) == os::kAnswerYes;
  }
  if (*candidate) {
    if (client::CheckPanelPasswordOffline(stateDir, **candidate)) return true;
    return Error(kWrongPassword);
  }
  if (o.quiet) return Error("para desinstalar hace falta la contraseña del visor (usa -password-stdin)");
  return askPasswordDialog(cli, sys, stateDir);
}

Result<void> removeService(installSystem& sys) {
  serviceManager& services = sys.services();
  if (!services.installed()) return ok();
  auto removed = withService(services, [&](serviceHandle& svc) {
    // A service that will not stop is removed all the same; it goes once it ends.
    (void)stopStep(svc, sys.clock());
    return svc.remove();
  });
  if (!removed) return errorf("eliminando el servicio: {}", removed.error());
  return ok();
}

Result<void> doUninstall(installSystem& sys) {
  const installPlaces places = placesFrom([&](const char* name) { return sys.env(name); });
  auto running = sys.executablePath();
  if (!running) return running.error();
  // When the running executable lies inside the folder, only a process that outlives this one can
  // remove it, and the folder's name must be safe in that command; that is known before anything
  // is removed, so a refusal leaves the installation whole. A short (8.3) or \\?\ spelling of the
  // folder is still the folder.
  const bool selfRemoval = insideFolder(os::longPath(*running), os::longPath(places.programDir));
  if (selfRemoval && !selfRemovalAccepts(places.programDir))
    return errorf("la carpeta del programa no se puede borrar con cmd.exe: {}", places.programDir);

  if (auto removed = removeService(sys); !removed) return removed;
  (void)sys.tools().run("netsh", firewallDeleteArgs(kProgramRule));
  (void)sys.tools().run("netsh", firewallDeleteArgs(kEngineRule));
  (void)removeTree(places.startMenuDir);
  std::error_code ignored;
  std::filesystem::remove(fsPath(os::joinPath(places.publicDesktop, "Solvane VPN.lnk")), ignored);
  sys.deleteUninstallKey();

  if (!selfRemoval) return removeTree(places.programDir);
  return sys.startDetachedCmd(selfRemovalCommandLine(places.programDir));
}

Result<void> uninstallAction(Cli& cli, installSystem& sys, const uninstallOptions& o, std::istream& in,
                             const std::function<void()>& leave, const removalSteps& remove) {
  const std::string stateDir = sys.stateDir();
  auto allowed = uninstallAllowed(cli, sys, stateDir, o, in);
  if (!allowed) return allowed.error();
  if (!*allowed) return ok();
  bool purge = o.purge;
  if (!o.quiet && !o.purge) {
    purge =
        cli.msgBox(
            "¿Borrar también la configuración?\n\nSí: el equipo sale de la red y perderá su IP virtual.\nNo: "
            "se conserva para una reinstalación.",
            os::kBoxQuestion) == os::kAnswerYes;
  }
  if (purge) leave();
  if (auto r = remove(sys); !r) return r;
  if (purge) (void)removeTree(stateDir);
  if (!o.quiet) cli.msgBox("Solvane VPN se ha desinstalado.", os::kBoxInfo);
  return ok();
}

void uninstallFlags(FlagSet& fs, uninstallOptions& o) {
  fs.boolVar(o.quiet, "quiet", false,
             "sin preguntas (exige -password-stdin o -password-file si hay contraseña del visor)");
  fs.boolVar(o.purge, "purge", false, "borrar también la configuración (sale de la red)");
  fs.boolVar(o.passwordStdin, "password-stdin", false, "leer la contraseña del visor de la entrada estándar");
  fs.stringVar(o.passwordFile, "password-file", "",
               "fichero con la contraseña del visor (se borra al leerlo)");
}

Result<void> cmdUninstall(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("uninstall");
  uninstallOptions o;
  uninstallFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  // An elevated copy would not see this process's standard input.
  if (o.passwordStdin && !os::isElevated()) return Error(kStdinNeedsElevation);
  return os::elevatedOr(
      "uninstall", std::vector<std::string>(args.begin(), args.end()), [&](const std::vector<std::string>&) {
        return uninstallAction(cli, systemInstall(), o, std::cin, [] { leaveNetwork(defaultOpts()); });
      });
}

}  // namespace kavo::cmd
