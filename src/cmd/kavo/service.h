#pragma once
// The Windows service "SolvaneVPN": its start with the log file, the handler that runs the engine
// and answers the service control manager, and the control operations that start, stop,
// install and uninstall use. The decisions live here on small interfaces; the Win32 calls behind
// them are in scm_windows.cpp (scm_linux.cpp says the manager is not available).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/flags.h"
#include "cmd/kavo/app.h"

namespace kavo::cmd {

inline constexpr const char* kServiceName = "SolvaneVPN";
inline constexpr const char* kServiceDisplayName = "Solvane VPN";
inline constexpr const char* kServiceDescription =
    "Red privada virtual de Solvane Informática. Mantiene este equipo conectado a su red Solvane VPN.";

// Service states as the service control manager numbers them.
enum serviceState : uint32_t {
  kStateStopped = 1,
  kStateStartPending = 2,
  kStateStopPending = 3,
  kStateRunning = 4,
};

// Control requests the handler understands.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStopAndShutdown = 5;  // SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN

// The limits of the start and stop steps.
inline constexpr std::chrono::seconds kStartLimit{20};
inline constexpr std::chrono::seconds kStopLimit{30};

// An open service with full access.
class serviceHandle {
 public:
  virtual ~serviceHandle() = default;
  virtual Result<uint32_t> queryState() = 0;
  virtual Result<void> start() = 0;     // no start arguments
  virtual Result<void> sendStop() = 0;  // the stop control
  virtual Result<void> remove() = 0;    // marks the service for deletion
};

// The service control manager as the commands use it, for the service "SolvaneVPN".
class serviceManager {
 public:
  virtual ~serviceManager() = default;
  // The service exists and its status can be queried (connect and query rights only, so it
  // works without administrator rights).
  virtual bool installed() = 0;
  // Connects with full access (that failure is returned unchanged) and opens the service with full
  // access (that failure is "el servicio Solvane VPN no está instalado").
  virtual Result<std::unique_ptr<serviceHandle>> open() = 0;
  // Creates the service for `exe`, or updates an existing one in place keeping its account, error
  // control and dependencies; then sets the recovery actions and the failure-actions flag.
  // `server` (normalised, or empty for none) is the service's -server, the default of its joins.
  virtual Result<void> registerService(const std::string& exe, const std::string& server) = 0;
};

// The recovery settings of the service: a restart after each of the first three failures, the
// failure count forgotten after a day.
struct recoveryActions {
  std::vector<std::chrono::seconds> restartDelays;
  std::chrono::seconds resetPeriod{0};
  bool operator==(const recoveryActions&) const = default;
};
inline const recoveryActions kRecoveryActions{
    {std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30)}, std::chrono::hours(24)};

// The service control manager's calls behind registerService, on one open manager and for the
// service "SolvaneVPN" (scm_windows.cpp; a recording fake in the tests).
class serviceConfig {
 public:
  virtual ~serviceConfig() = default;
  // Opens the service when it exists.
  virtual bool exists() = 0;
  // Creates the service: its own process, automatic start, normal error control, local system.
  virtual Result<void> create(const std::string& commandLine, const std::string& displayName) = 0;
  // Rewrites the command line and display name, and makes the start automatic; account, error
  // control and dependencies stay as they are.
  virtual Result<void> update(const std::string& commandLine, const std::string& displayName) = 0;
  virtual Result<void> setDescription(const std::string& text) = 0;
  virtual Result<void> setRecoveryActions(const recoveryActions& actions) = 0;
  // Whether the recovery actions also run when the service stops with an error exit code.
  virtual Result<void> setFailureActionsFlag(bool onNonCrashFailures) = 0;
};

// The registration for the installed `exe`: created, or updated in place, with its description
// ("creando el servicio: …" or "actualizando el servicio: …" when a step fails), then the recovery
// actions and the failure-actions flag, whose failures are ignored: the service works without
// them, and Wine refuses them.
Result<void> registerServiceWith(serviceConfig& scm, const std::string& exe, const std::string& server = "");

// The service's command line: the quoted `exe`, " service", and " -server " with the quoted
// `server` when there is one.
std::string serviceCommandLine(const std::string& exe, const std::string& server);

// The machine's own service control manager.
serviceManager& systemServices();

// Whether "SolvaneVPN" is registered with this machine's service control manager (works without
// administrator rights).
bool serviceInstalled();

// Opens the service, runs `action` on it and closes it again.
Result<void> withService(serviceManager& mgr, const std::function<Result<void>(serviceHandle&)>& action);

// Queries until the service is in `want`, every 300 ms up to `limit`; then "el servicio no
// respondió a tiempo (estado N)" with the last state seen.
Result<void> waitState(serviceHandle& svc, uint32_t want, std::chrono::milliseconds limit,
                       Clock& clock = systemClock());

// The start step: nothing when running, else start and wait up to 20 s for running.
Result<void> startStep(serviceHandle& svc, Clock& clock = systemClock());
// The stop step: nothing when stopped, else the stop control and a wait up to 30 s for stopped.
Result<void> stopStep(serviceHandle& svc, Clock& clock = systemClock());

// kavo start and kavo stop (after elevation); the arguments are ignored.
Result<void> startService(const std::vector<std::string>& args);
Result<void> stopService(const std::vector<std::string>& args);

// The log file of a service start: "kavo.log" in the state directory, moved to "kavo.log.old"
// first when it has grown past 5 MiB. Failures leave the logger as it was.
inline constexpr uintmax_t kLogRotateBytes = 5 * 1024 * 1024;
void openLog(const std::string& stateDir);
// The rotation alone, on the log at `path`.
void rotateLog(const std::string& path);

// One status report to the service control manager.
struct serviceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t waitHintMs = 0;
  bool operator==(const serviceStatus&) const = default;
};

// How the handler ends: the dispatcher reports stopped with this exit code. An engine that has not
// stopped within the stop limit is left running: the process must then end without destroying
// what that engine still uses.
struct serviceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool engineLeftRunning = false;
  bool operator==(const serviceExit&) const = default;
};

// What reaches the running handler: control requests from the dispatcher's thread and the
// engine's one result. Shared with the engine task, which may still deliver its result after the
// handler has given up waiting.
class serviceInbox {
 public:
  void control(uint32_t request);
  void engineDone(Result<void> result);
  // Waits for a control request or the engine's result, requests first.
  std::variant<uint32_t, Result<void>> next();
  // Waits up to `limit` for the engine's result.
  bool waitEngine(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards requests_ and result_
  std::condition_variable changed_;
  std::deque<uint32_t> requests_;
  std::optional<Result<void>> result_;
};

using engineRun = std::function<Result<void>(std::stop_token stop)>;
using statusReport = std::function<void(const serviceStatus&)>;

// The handler: reports start pending, starts `run` on its own task, reports running, then answers
// requests until a stop or shutdown (stop pending, cancel, up to `stopLimit` for the engine) or the
// engine's end (an error is logged and gives the service-specific exit code 1).
serviceExit executeService(const std::shared_ptr<serviceInbox>& inbox, const statusReport& report,
                           const engineRun& run,
                           std::chrono::milliseconds stopLimit = std::chrono::seconds(20));

// Runs the platform's service dispatcher for "SolvaneVPN" with a handler that runs `run`.
// Linux has none: an error.
Result<void> runServiceDispatcher(const engineRun& run);

// The service's start: the log file (or, when the journal reads standard error, standard error
// without time stamps), then the dispatcher when the service control manager
// started this process, else (kavo service at a console or under systemd) the engine until Ctrl+C
// or termination, telling systemd once the panel listens.
Result<void> runService(const opts& o);

// kavo start and kavo stop: startService and stopService through the elevation prompt.
Result<void> cmdStart(Cli& cli, std::span<const std::string> args);
Result<void> cmdStop(Cli& cli, std::span<const std::string> args);

// The options of the service: the common ones and -server.
void serviceFlags(FlagSet& fs, opts& o);
// The service's options as the service manager starts it (the words after "service" on the
// command line that the installation registered), without printing anything.
Result<opts> parseServiceFlags(std::span<const std::string> args);

// kavo service: the service's options, then runService.
Result<void> cmdService(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
