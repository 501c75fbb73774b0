// The service manager on Linux is systemd, reached through systemctl. kavo service runs the
// engine in the foreground; the unit starts it that way.

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "cmd/kavo/systemd.h"
#include "os/files.h"

namespace kavo::cmd {
namespace {

constexpr const char* kNotInstalled = "el servicio Solvane VPN no está instalado";

// One systemctl run. A failed run carries systemctl's own explanation.
Result<std::string> systemctl(os::ShellRunner& tools, const std::vector<std::string>& args) {
  auto out = tools.run("systemctl", args);
  if (out) return out;
  const std::string said = std::string(trim(os::outputOf(out.error())));
  if (said.empty()) return out.error();
  return Error(said);
}

class systemdService final : public serviceHandle {
 public:
  systemdService(os::ShellRunner& tools, systemdPlaces places, bool booted)
      : tools_(tools), places_(std::move(places)), booted_(booted) {}

  Result<uint32_t> queryState() override {
    if (!booted_) return Error(kNoSystemd);
    // is-active exits non-zero for every state but "active"; what it prints is the answer.
    auto out = tools_.run("systemctl", {"is-active", kUnitName});
    return stateFromActive(trim(out ? *out : os::outputOf(out.error())));
  }
  Result<void> start() override { return verb("start"); }
  Result<void> sendStop() override { return verb("stop"); }
  Result<void> remove() override {
    std::error_code ignored;
    std::filesystem::remove(places_.wantsLink(), ignored);
    std::filesystem::remove(places_.unitPath(), ignored);
    if (std::filesystem::exists(places_.unitPath(), ignored))
      return errorf("no se pudo borrar {}", places_.unitPath());
    if (booted_) (void)systemctl(tools_, {"daemon-reload"});
    return ok();
  }

 private:
  Result<void> verb(const char* name) {
    if (!booted_) return Error(kNoSystemd);
    auto out = systemctl(tools_, {name, kUnitName});
    if (!out) return out.error();
    return ok();
  }

  os::ShellRunner& tools_;
  const systemdPlaces places_;
  const bool booted_;
};

}  // namespace

std::string systemdPlaces::unitPath() const {
  return os::joinPath(unitDir, kUnitName);
}

std::string systemdPlaces::wantsLink() const {
  return os::joinPath(os::joinPath(unitDir, "multi-user.target.wants"), kUnitName);
}

uint32_t stateFromActive(std::string_view text) {
  if (text == "active" || text == "reloading") return kStateRunning;
  if (text == "activating") return kStateStartPending;
  if (text == "deactivating") return kStateStopPending;
  return kStateStopped;  // inactive, failed, or a unit systemd does not know
}

systemdManager::systemdManager(os::ShellRunner& systemctl, systemdPlaces places)
    : tools_(systemctl), places_(std::move(places)) {}

bool systemdManager::booted() const {
  std::error_code ec;
  return std::filesystem::is_directory(places_.bootedMarker, ec);
}

bool systemdManager::installed() {
  std::error_code ec;
  return std::filesystem::is_regular_file(places_.unitPath(), ec);
}

Result<std::unique_ptr<serviceHandle>> systemdManager::open() {
  if (!installed()) return Error(kNotInstalled);
  return std::unique_ptr<serviceHandle>(std::make_unique<systemdService>(tools_, places_, booted()));
}

Result<void> systemdManager::registerService(const std::string& exe, const std::string& server) {
  const std::string unit = places_.unitPath();
  if (auto r = os::makeDirs(places_.unitDir); !r) return errorf("administrador de servicios: {}", r.error());
  if (auto r = os::replaceFile(unit, unitText(exe, server)); !r)
    return errorf("escribiendo {}: {}", unit, r.error());
  std::error_code ec;
  using std::filesystem::perms;
  std::filesystem::permissions(
      unit, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, ec);
  // Enabling is this one link (what systemctl enable makes), so it works without a running systemd.
  const std::string link = places_.wantsLink();
  std::filesystem::create_directories(os::parentDir(link), ec);
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(unit, link, ec);
  if (ec) return errorf("activando {}: {}", kUnitName, Error(ec.message()));
  if (booted()) {
    if (auto r = systemctl(tools_, {"daemon-reload"}); !r)
      return errorf("systemctl daemon-reload: {}", r.error());
  }
  return ok();
}

serviceManager& systemServices() {
  static os::SystemShellRunner runner;
  static systemdManager manager(runner, systemdPlaces{});
  return manager;
}

Result<void> runServiceDispatcher(const engineRun&) {
  return Error("el administrador de servicios de Windows no está disponible en este sistema");
}

}  // namespace kavo::cmd
