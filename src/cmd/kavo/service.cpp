#include "cmd/kavo/service.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "cmd/kavo/run.h"
#include "os/elevation.h"
#include "os/files.h"
#include "os/service.h"
#include "os/signals.h"
#include "os/supervisor.h"

namespace kavo::cmd {
namespace {

constexpr std::chrono::milliseconds kPollEvery{300};
constexpr uint32_t kStopWaitHintMs = 20000;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool serviceInstalled() {
  return systemServices().installed();
}

Result<void> withService(serviceManager& mgr, const std::function<Result<void>(serviceHandle&)>& action) {
  auto svc = mgr.open();
  if (!svc) return svc.error();
  return action(**svc);  // the handle closes when it goes out of scope, before the manager
}

Result<void> waitState(serviceHandle& svc, uint32_t want, std::chrono::milliseconds limit, Clock& clock) {
  const auto deadline = clock.now() + limit;
  uint32_t last = 0;
  for (;;) {
    auto state = svc.queryState();
    if (!state) return state.error();
    last = *state;
    if (last == want) return ok();
    if (clock.now() > deadline) break;
    clock.sleepFor(kPollEvery);
  }
  return errorf("el servicio no respondió a tiempo (estado {})", last);
}

Result<void> startStep(serviceHandle& svc, Clock& clock) {
  if (auto state = svc.queryState(); state && *state == kStateRunning) return ok();
  if (auto r = svc.start(); !r) return errorf("no se pudo iniciar el servicio: {}", r.error());
  return waitState(svc, kStateRunning, kStartLimit, clock);
}

Result<void> stopStep(serviceHandle& svc, Clock& clock) {
  auto state = svc.queryState();
  if (!state) return state.error();
  if (*state == kStateStopped) return ok();
  if (auto r = svc.sendStop(); !r) return errorf("no se pudo detener el servicio: {}", r.error());
  return waitState(svc, kStateStopped, kStopLimit, clock);
}

Result<void> startService(const std::vector<std::string>&) {
  return withService(systemServices(), [](serviceHandle& svc) { return startStep(svc); });
}

Result<void> stopService(const std::vector<std::string>&) {
  return withService(systemServices(), [](serviceHandle& svc) { return stopStep(svc); });
}

void rotateLog(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(fsPath(path), ec);
  if (ec || size <= kLogRotateBytes) return;
  // rename replaces an existing kavo.log.old on both platforms.
  std::filesystem::rename(fsPath(path), fsPath(path + ".old"), ec);
}

void openLog(const std::string& stateDir) {
  (void)os::makeDirs(stateDir);
  const std::string path = os::joinPath(stateDir, "kavo.log");
  rotateLog(path);
  if (!log::toPath(fsPath(path))) return;
  std::error_code ignored;
  std::filesystem::permissions(
      fsPath(path), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
}

void serviceInbox::control(uint32_t request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  changed_.notify_all();
}

void serviceInbox::engineDone(Result<void> result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  changed_.notify_all();
}

std::variant<uint32_t, Result<void>> serviceInbox::next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !requests_.empty() || result_; });
  if (!requests_.empty()) {
    const uint32_t request = requests_.front();
    requests_.pop_front();
    return request;
  }
  return *result_;
}

bool serviceInbox::waitEngine(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return result_.has_value(); });
}

serviceExit executeService(const std::shared_ptr<serviceInbox>& inbox, const statusReport& report,
                           const engineRun& run, std::chrono::milliseconds stopLimit) {
  report({kStateStartPending, 0, 0});
  std::stop_source cancel;
  // Detached: an engine slower than the stop limit must not hold the handler; it keeps the inbox
  // alive until it has delivered its result.
  std::thread([inbox, run, token = cancel.get_token()] { inbox->engineDone(run(token)); }).detach();
  const serviceStatus running{kStateRunning, kAcceptStopAndShutdown, 0};
  report(running);

  for (;;) {
    auto event = inbox->next();
    if (auto* result = std::get_if<Result<void>>(&event)) {
      if (*result) return {false, 0};
      log::printf("el servicio se detiene: {}", result->error());
      return {true, 1};
    }
    const uint32_t request = std::get<uint32_t>(event);
    if (request == kControlStop || request == kControlShutdown) {
      report({kStateStopPending, 0, kStopWaitHintMs});
      cancel.request_stop();
      return {false, 0, !inbox->waitEngine(stopLimit)};
    }
    if (request == kControlInterrogate) report(running);
  }
}

Result<void> runService(const opts& o) {
  if (os::stderrIsJournal())
    log::toJournal();
  else
    openLog(o.state);
  // Ready once the panel listens: systemd's start (Type=notify) returns only then.
  auto run = [o](std::stop_token stop) { return runEngine(stop, o, std::nullopt, os::notifyReady); };
  if (auto service = os::isWindowsService(); service && *service) return runServiceDispatcher(run);
  os::StopSignal stop;
  return run(stop.token());
}

Result<void> cmdStart(Cli&, std::span<const std::string> args) {
  return os::elevatedOr("start", std::vector<std::string>(args.begin(), args.end()), startService);
}

Result<void> cmdStop(Cli&, std::span<const std::string> args) {
  return os::elevatedOr("stop", std::vector<std::string>(args.begin(), args.end()), stopService);
}

void serviceFlags(FlagSet& fs, opts& o) {
  commonFlags(fs, o);
  serverFlag(fs, o);
}

Result<opts> parseServiceFlags(std::span<const std::string> args) {
  FlagSet fs("service");
  opts o;
  serviceFlags(fs, o);
  if (auto r = fs.parse(args); !r) return errorf("opciones del servicio: {}", r.error());
  return o;
}

Result<void> cmdService(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("service");
  opts o;
  serviceFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  return runService(o);
}

}  // namespace kavo::cmd
