#pragma once
// Installation and uninstallation: the fixed places, the steps in their order, and the machine
// they act on behind one interface, so that the steps are tested without changing this machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/kavo/app.h"
#include "cmd/kavo/service.h"
#include "cmd/kavo/setpassword.h"
#include "os/shell.h"

namespace kavo::cmd {

// One value of the uninstall entry: text (REG_SZ), number (REG_DWORD), or removed.
struct registryValue {
  struct removed {
    bool operator==(const removed&) const = default;
  };
  std::string name;
  std::variant<std::string, uint32_t, removed> data;
  bool operator==(const registryValue&) const = default;
};

// Everything installation and uninstallation do to the machine besides files.
class installSystem {
 public:
  virtual ~installSystem() = default;
  virtual Result<std::string> executablePath() = 0;
  virtual std::string env(const char* name) = 0;  // "" when unset
  virtual std::string stateDir() = 0;             // the default state directory
  virtual serviceManager& services() = 0;
  virtual Clock& clock() = 0;            // for the service waits
  virtual os::ShellRunner& tools() = 0;  // netsh
  virtual Result<std::string> powershell(std::string_view script) = 0;
  virtual void protectStateDir(const std::string& dir) = 0;
  virtual Result<Answer> promptPassword(const std::string& heading, const std::string& text) = 0;
  virtual Result<Answer> promptSecret(const std::string& heading, const std::string& text) = 0;
  // Opens or creates the uninstall entry's key and writes `values` in order; a single value that
  // cannot be written is skipped. Only a key that cannot be opened is an error.
  virtual Result<void> writeUninstallKey(const std::vector<registryValue>& values) = 0;
  virtual void deleteUninstallKey() = 0;
  // The default server of the node that answers on the default viewer address, if it tells it.
  virtual Result<std::string> runningDefaultServer() = 0;
  // Starts the system's own cmd.exe (by its full path in the system folder: a search would try
  // this program's folder and the working folder first, and a user can write to the temporary
  // folder) with the command line exactly as given, detached, without a window, with this
  // process's working folder moved to the temporary folder first.
  virtual Result<void> startDetachedCmd(const std::string& commandLine) = 0;
};

// The machine's own.
installSystem& systemInstall();

// The fixed places, from the environment (each variable with its fallback when empty).
struct installPlaces {
  std::string programDir;     // %ProgramFiles%\SolvaneVPN
  std::string exe;            // the program folder's kavo.exe
  std::string startMenuDir;   // all users' Start menu folder "Solvane VPN"
  std::string publicDesktop;  // %PUBLIC%\Desktop
};
installPlaces placesFrom(const std::function<std::string(const char*)>& env);

std::string startMenuDir();
std::string publicDesktop();

// Whether version text `a` is newer than `b`, comparing the leading number of each dot-separated
// part (a missing part or one without a number counts as 0).
bool newerVersion(std::string_view a, std::string_view b);

// Paths compared part by part, with either separator, "." and ".." resolved and a trailing
// separator ignored, each part's letter case ignored as the file system ignores it
// (os::sameFileName).
bool samePath(std::string_view a, std::string_view b);
// Whether `path` lies inside the folder `dir` (at any depth; the folder itself is not inside).
bool insideFolder(std::string_view path, std::string_view dir);

// The uninstall entry's values in the order they are written; `exeSize` empty when unreadable.
std::vector<registryValue> uninstallValues(const std::string& exe, const std::string& dir,
                                           std::optional<uintmax_t> exeSize);

// The PowerShell script that saves the three Start menu shortcuts into `menuDir`.
std::string shortcutsScript(const std::string& exe, const std::string& menuDir);

// The netsh arguments of the program's firewall rule.
std::vector<std::string> firewallDeleteArgs(std::string_view rule);
std::vector<std::string> firewallAddArgs(const std::string& exe);
inline constexpr const char* kProgramRule = "Solvane VPN (programa)";
inline constexpr const char* kEngineRule = "Solvane VPN";

// Reads `src` whole and writes it to `dst` (0755), up to 20 attempts 500 ms apart while the old
// file is still held open; the last write error after that.
Result<void> copyFile(const std::string& src, const std::string& dst);
using fileWriter = std::function<Result<void>(const std::string& dst, const std::string& content)>;
Result<void> copyFileWith(const std::string& src, const std::string& dst, const fileWriter& write,
                          const std::function<void()>& pause);

// The installation in its order; `skip` suppresses the password dialog; `server` (normalised, or
// empty) goes on the service's command line as its -server.
Result<void> doInstall(Cli& cli, installSystem& sys, bool skip, const std::string& server = "");

struct installOptions {
  bool quiet = false;
  std::string passwordFile;
  bool fromSetup = false;
  bool passwordStdin = false;
  std::string server;  // the service's -server; empty: none
};
// The service's -server from install's, normalised ("servidor por defecto: …" when it does not
// normalise). Without one, an update keeps the running node's default server when that is not
// the build's; else there is none.
Result<std::string> serviceServer(installSystem& sys, const std::string& given);
// The options of kavo install, registered on `fs` and bound to `o`.
void installFlags(FlagSet& fs, installOptions& o);
// Step 6 of the installation: the viewer password, asked once per machine; `declined` is the
// message when the user declines.
inline constexpr std::string_view kNoPasswordYet =
    "Sin contraseña no se podrá abrir el visor.\n\nPodrás crearla después con «Solvane VPN - Cambiar "
    "contraseña» en el menú Inicio.";
Result<void> askViewerPassword(Cli& cli, installSystem& sys, std::string_view declined = kNoPasswordYet);
// The question of askViewerPassword alone: the new password, or none when the user declines.
Result<Answer> promptViewerPassword(installSystem& sys);
// What install does once elevated; `in` is read for -password-stdin.
Result<void> installAction(Cli& cli, installSystem& sys, const installOptions& o, std::istream& in);
Result<void> cmdInstall(Cli& cli, std::span<const std::string> args);

// The command line that removes the program folder once this process has released it.
std::string selfRemovalCommandLine(const std::string& programDir);
// Whether that command line does what it says for this folder: cmd.exe reads a double quote, a
// percent sign (and an exclamation mark where delayed expansion is on) even inside quotes, and a
// line break ends the command, so a folder named with one (from a doctored environment) could
// make the elevated command do something else.
bool selfRemovalAccepts(const std::string& programDir);

struct uninstallOptions {
  bool quiet = false;
  bool purge = false;
  bool passwordStdin = false;
  std::string passwordFile;
};
// Whether the user may uninstall: the viewer password from a file, standard input or up to three
// dialog attempts. False without error when the user declines or cancels.
Result<bool> uninstallAllowed(Cli& cli, installSystem& sys, const std::string& stateDir,
                              const uninstallOptions& o, std::istream& in);
// The options of kavo uninstall, registered on `fs` and bound to `o`.
void uninstallFlags(FlagSet& fs, uninstallOptions& o);
// Stops the service, if it is installed, and removes it: "eliminando el servicio: …" on failure.
Result<void> removeService(installSystem& sys);
// The removal in its order.
Result<void> doUninstall(installSystem& sys);
using removalSteps = std::function<Result<void>(installSystem& sys)>;
// Asks the node at o.ui, with the administration key of o.state, to leave its network; every
// failure (no key, no node) is ignored.
void leaveNetwork(const opts& o);
// What uninstall does once elevated; `leave` asks the running node to leave its network and
// `remove` is the platform's removal.
Result<void> uninstallAction(Cli& cli, installSystem& sys, const uninstallOptions& o, std::istream& in,
                             const std::function<void()>& leave, const removalSteps& remove = doUninstall);
Result<void> cmdUninstall(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
