// The service control manager and the service dispatcher, through the Win32 service API.

#include <windows.h>

#include <utility>

#include "cmd/kavo/service.h"
#include "os/windows/winutil.h"
#include "os/winquote.h"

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

// The restart actions after 5, 10 and 30 seconds, forgotten after a day, and the flag that runs
// them also when the service stops with an error exit code. Failures are not the caller's concern:
// the service works without them.
void setRecovery(SC_HANDLE svc) {
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  (void)::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  (void)::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

bool setDescription(SC_HANDLE svc, const std::wstring& text) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(text.c_str())};
  return ::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
}

// Rewrites command line, display name and start type of an existing service; everything else
// (account, error control, dependencies) stays as configured.
Result<void> updateService(SC_HANDLE svc, const std::wstring& commandLine, const std::wstring& display,
                           const std::wstring& description) {
  DWORD needed = 0;
  ::QueryServiceConfigW(svc, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* current = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(svc, current, static_cast<DWORD>(buf.size()), &needed))
    return errorf("actualizando el servicio: {}", lastError());
  if (!::ChangeServiceConfigW(svc, current->dwServiceType, SERVICE_AUTO_START, current->dwErrorControl,
                              commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              display.c_str()))
    return errorf("actualizando el servicio: {}", lastError());
  if (!setDescription(svc, description)) return errorf("actualizando el servicio: {}", lastError());
  return ok();
}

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

  Result<void> registerService(const std::string& exe) override {
    scHandle mgr(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!mgr) return errorf("administrador de servicios: {}", lastError());
    const std::wstring commandLine = os::widen(os::quoteWindowsArg(exe) + " service");
    const std::wstring display = os::widen(kServiceDisplayName);
    const std::wstring description = os::widen(kServiceDescription);
    scHandle svc(::OpenServiceW(mgr.get(), name().c_str(), SERVICE_ALL_ACCESS));
    if (svc) {
      if (auto r = updateService(svc.get(), commandLine, display, description); !r) return r;
    } else {
      svc = scHandle(::CreateServiceW(mgr.get(), name().c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
      if (!svc) return errorf("creando el servicio: {}", lastError());
      (void)setDescription(svc.get(), description);
    }
    setRecovery(svc.get());
    return ok();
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
  return ok();
}

}  // namespace kavo::cmd
