#pragma once
// The Linux node as the systemd service "solvane-vpn.service": the unit text, the service manager
// that start, stop, install and uninstall use (through systemctl), and the Linux installation.

#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "cmd/kavo/app.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/service.h"
#include "os/shell.h"

namespace kavo::cmd {

inline constexpr const char* kUnitName = "solvane-vpn.service";

// Where the Linux installation puts things; tests point them into a temporary folder.
struct systemdPlaces {
  std::string exe = "/usr/local/bin/kavo";
  std::string unitDir = "/etc/systemd/system";
  // Present only while systemd is the init system (what sd_booted() looks at).
  std::string bootedMarker = "/run/systemd/system";

  std::string unitPath() const;
  // The link that enables the unit, as `systemctl enable` makes it for WantedBy=multi-user.target.
  std::string wantsLink() const;
};

// `arg` as one word of a unit's command line: "%" and "$" doubled, and in double quotes with "\"
// and '"' escaped when it holds a blank, a quote, a backslash or ";".
std::string execArg(std::string_view arg);

// The unit file for the program at `exe`: the template dist/linux/solvane-vpn.service.in
// (compiled in) with its placeholders replaced: the program, and the service's -server, which is
// `server` or, when that is empty, KAVO_SERVER of /etc/default/solvane-vpn (empty without it).
std::string unitText(const std::string& exe, const std::string& server = "");

// "solvane-vpn.service" through systemctl. Without a running systemd the unit can still be
// written, enabled and removed; querying, starting and stopping fail with kNoSystemd.
class systemdManager final : public serviceManager {
 public:
  systemdManager(os::ShellRunner& systemctl, systemdPlaces places);

  bool booted() const;
  bool installed() override;
  Result<std::unique_ptr<serviceHandle>> open() override;
  // Writes the unit for `exe`, enables it and, with systemd running, reloads its configuration.
  Result<void> registerService(const std::string& exe, const std::string& server) override;

 private:
  os::ShellRunner& tools_;
  const systemdPlaces places_;
};

inline constexpr const char* kNoSystemd = "systemd no está en marcha en este sistema";

// The service state that `systemctl is-active` prints, as the service commands number states.
uint32_t stateFromActive(std::string_view text);

// kavo install on Linux once root: stops a running service, copies the program to places.exe
// (unless it runs from there), prepares the state directory, sets the viewer password as the
// Windows installation does, writes and enables the unit and starts it.
// Everything that can refuse it (the password given or asked for) comes first, so that a refused
// installation changes nothing. Where no systemd runs, the error names the foreground command.
Result<void> installSystemd(Cli& cli, installSystem& sys, const systemdPlaces& places,
                            const installOptions& o, std::istream& in);
// The removal step of kavo uninstall on Linux: stops and removes the unit, then the program.
Result<void> removeSystemd(installSystem& sys, const systemdPlaces& places);

// kavo install and kavo uninstall on Linux.
Result<void> cmdInstallSystemd(Cli& cli, std::span<const std::string> args);
Result<void> cmdUninstallSystemd(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
