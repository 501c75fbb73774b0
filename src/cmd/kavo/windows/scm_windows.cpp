// The service control manager and the service dispatcher, through the Win32 service API.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cmd/kavo/service.h"
#include "os/winutil.h"

namespace kavo::cmd {
namespace {

// A service or manager handle closed when it goes out of scope.
class scHandle {
 public:
  explicit scHandle(SC_HANDLE h = nullptr) : h_(h) {}
  scHandle(scHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  scHandle(const scHandle&) = delete;
  scHandle& operator=(scHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~scHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Error lastError() {
  return os::windowsError(::GetLastError());
}

class winService final : public serviceHandle {
 public:
  // The manager stays open while its service is: declared first, it is closed last.
  winService(scHandle mgr, scHandle svc) : mgr_(std::move(mgr)), svc_(std::move(svc)) {}

  Result<uint32_t> queryState() override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(svc_.get(), &status)) return lastError();
    return static_cast<uint32_t>(status.dwCurrentState);
  }
  Result<void> start() override {
    if (!::StartServiceW(svc_.get(), 0, nullptr)) return lastError();
    return ok();
  }
  Result<void> sendStop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(svc_.get(), SERVICE_CONTROL_STOP, &status)) return lastError();
    return ok();
  }
  Result<void> remove() override {
    if (!::DeleteService(svc_.get())) return lastError();
    return ok();
  }

 private:
  scHandle mgr_;
  scHandle svc_;
};

// registerService's calls on the open manager `mgr`.
class winServiceConfig final : public serviceConfig {
 public:
  explicit winServiceConfig(SC_HANDLE mgr) : mgr_(mgr) {}

  bool exists() override {
    svc_ = scHandle(::OpenServiceW(mgr_, name().c_str(), SERVICE_ALL_ACCESS));
    return static_cast<bool>(svc_);
  }

  Result<void> create(const std::string& commandLine, const std::string& displayName) override {
    svc_ = scHandle(::CreateServiceW(mgr_, name().c_str(), os::widen(displayName).c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     os::widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr,
                                     nullptr));
    if (!svc_) return lastError();
    return ok();
  }

  Result<void> update(const std::string& commandLine, const std::string& displayName) override {
    DWORD needed = 0;
    ::QueryServiceConfigW(svc_.get(), nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* current = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(svc_.get(), current, static_cast<DWORD>(buf.size()), &needed))
      return lastError();
    if (!::ChangeServiceConfigW(svc_.get(), current->dwServiceType, SERVICE_AUTO_START,
                                current->dwErrorControl, os::widen(commandLine).c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, os::widen(displayName).c_str()))
      return lastError();
    return ok();
  }

  Result<void> setDescription(const std::string& text) override {
    std::wstring wide = os::widen(text);
    SERVICE_DESCRIPTIONW description{wide.data()};
    return config2(SERVICE_CONFIG_DESCRIPTION, &description);
  }

  Result<void> setRecoveryActions(const recoveryActions& r) override {
    std::vector<SC_ACTION> actions;
    for (auto delay : r.restartDelays)
      actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::milliseconds(delay).count())});
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(r.resetPeriod.count());
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    return config2(SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  }

  Result<void> setFailureActionsFlag(bool onNonCrashFailures) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{onNonCrashFailures ? TRUE : FALSE};
    return config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  }

 private:
  static std::wstring name() { return os::widen(kServiceName); }
  Result<void> config2(DWORD level, void* info) {
    if (!::ChangeServiceConfig2W(svc_.get(), level, info)) return lastError();
    return ok();
  }

  SC_HANDLE mgr_;  // owned by the caller
  scHandle svc_;
};

class winServiceManager final : public serviceManager {
 public:
  bool installed() override {
    scHandle mgr(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!mgr) return false;
    scHandle svc(::OpenServiceW(mgr.get(), name().c_str(), SERVICE_QUERY_STATUS));
    return static_cast<bool>(svc);
  }

  Result<std::unique_ptr<serviceHandle>> open() override {
    scHandle mgr(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!mgr) return lastError();
    scHandle svc(::OpenServiceW(mgr.get(), name().c_str(), SERVICE_ALL_ACCESS));
    if (!svc) return Error("el servicio Solvane VPN no está instalado");
    return std::unique_ptr<serviceHandle>(std::make_unique<winService>(std::move(mgr), std::move(svc)));
  }

  Result<void> registerService(const std::string& exe, const std::string& server) override {
    scHandle mgr(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!mgr) return errorf("administrador de servicios: {}", lastError());
    winServiceConfig scm(mgr.get());
    return registerServiceWith(scm, exe, server);
  }

 private:
  static std::wstring name() { return os::widen(kServiceName); }
};

// The dispatcher calls ServiceMain on a thread of its own and the control handler on its main
// thread; both reach the one handler through these, set before the dispatcher starts.
struct dispatcherState {
  engineRun run;
  std::shared_ptr<serviceInbox> inbox;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::atomic<bool> engineLeftRunning{false};  // set by ServiceMain before it reports stopped
};
dispatcherState* gDispatcher = nullptr;

void reportStatus(const serviceStatus& s, const serviceExit& exit = {}) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.state;
  status.dwControlsAccepted = s.accepts;
  status.dwWaitHint = s.waitHintMs;
  if (exit.serviceSpecific) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit.code;
  } else {
    status.dwWin32ExitCode = exit.code;
  }
  (void)::SetServiceStatus(gDispatcher->statusHandle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  gDispatcher->inbox->control(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  const std::wstring name = os::widen(kServiceName);
  gDispatcher->statusHandle = ::RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  if (!gDispatcher->statusHandle) return;
  const serviceExit exit = executeService(
      gDispatcher->inbox, [](const serviceStatus& s) { reportStatus(s); }, gDispatcher->run);
  gDispatcher->engineLeftRunning = exit.engineLeftRunning;
  reportStatus({kStateStopped, 0, 0}, exit);
}

}  // namespace

serviceManager& systemServices() {
  static winServiceManager manager;
  return manager;
}

Result<void> runServiceDispatcher(const engineRun& run) {
  static dispatcherState state;
  state.run = run;
  state.inbox = std::make_shared<serviceInbox>();
  gDispatcher = &state;
  std::wstring name = os::widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return errorf("distribuidor de servicios: {}", lastError());
  // An engine still stopping uses the process's static objects (the log, the service manager):
  // the process ends here, without destroying them under it. The log writes each line through.
  if (state.engineLeftRunning) std::_Exit(0);
  return ok();
}

}  // namespace kavo::cmd
