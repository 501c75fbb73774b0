#pragma once
// Fakes for the service, installation and uninstallation tests: a service control manager with one
// scripted service, a clock that moves when slept on, and a machine whose every action is recorded
// in one event list, so that a test reads the order of the steps.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cmd/kavo/cmd_test_util.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/local.h"
#include "cmd/kavo/service.h"
#include "os/files.h"

namespace kavo::cmd::testing {

// Time passes only by sleeping on it, at once.
class SteppingClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  bool sleepFor(Duration d, std::stop_token = {}) override {
    now_ += d;
    return true;
  }

 private:
  TimePoint now_{std::chrono::hours(1000)};
};

// One service. After a start (or a stop control) the state is `pending` for `pendingPolls`
// queries, then `startTo` (or `stopTo`).
struct FakeService {
  std::vector<std::string>* events = nullptr;
  uint32_t state = kStateStopped;
  int pendingPolls = 0;
  uint32_t pending = 0, target = 0;
  uint32_t startTo = kStateRunning, stopTo = kStateStopped;
  Result<void> startResult = ok(), stopResult = ok(), removeResult = ok();
  std::string registeredExe;
  Result<void> registerResult = ok();

  void record(std::string e) { events->push_back(std::move(e)); }
  uint32_t query() {
    if (pendingPolls > 0 && --pendingPolls == 0) state = target;
    return state;
  }
  void moveTo(uint32_t during, uint32_t after, int polls) {
    pending = during;
    target = after;
    pendingPolls = polls;
    state = polls > 0 ? during : after;
  }
};

class FakeHandle final : public serviceHandle {
 public:
  explicit FakeHandle(FakeService& s) : s_(s) {}
  Result<uint32_t> queryState() override { return s_.query(); }
  Result<void> start() override {
    s_.record("start service");
    if (s_.startResult) s_.moveTo(kStateStartPending, s_.startTo, 2);
    return s_.startResult;
  }
  Result<void> sendStop() override {
    s_.record("stop service");
    if (s_.stopResult) s_.moveTo(kStateStopPending, s_.stopTo, 2);
    return s_.stopResult;
  }
  Result<void> remove() override {
    s_.record("delete service");
    return s_.removeResult;
  }

 private:
  FakeService& s_;
};

class FakeServiceManager final : public serviceManager {
 public:
  FakeService svc;
  bool exists = true;

  bool installed() override { return exists; }
  Result<std::unique_ptr<serviceHandle>> open() override {
    if (!exists) return Error("el servicio Solvane VPN no está instalado");
    return std::unique_ptr<serviceHandle>(std::make_unique<FakeHandle>(svc));
  }
  Result<void> registerService(const std::string& exe, const std::string& server) override {
    svc.record("register " + exe + (server.empty() ? "" : " -server " + server));
    if (svc.registerResult) {
      exists = true;
      svc.registeredExe = exe;
    }
    return svc.registerResult;
  }
};

class RecordingRunner final : public os::ShellRunner {
 public:
  std::vector<std::string>* events = nullptr;
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    events->push_back(line);
    return Error("no está");  // as on a machine without the tool: callers ignore it
  }
};

// A machine laid out under one temporary folder: ProgramFiles, ProgramData and PUBLIC point into
// it, the state directory is its own, and the running executable (with wintun.dll beside it) is
// in "download" unless a test moves it.
class FakeSystem final : public installSystem {
 public:
  std::vector<std::string> events;
  TempDir root;
  FakeServiceManager manager;
  SteppingClock steps;
  RecordingRunner runner;
  std::string runningExe;
  std::vector<Result<Answer>> dialogAnswers;  // answered in order, one per dialog
  Result<std::string> powershellResult = std::string();
  Result<void> registryResult = ok();
  std::vector<registryValue> registry;

  FakeSystem() {
    manager.svc.events = &events;
    runner.events = &events;
    placeExecutable(os::joinPath(root.file("download"), "kavo.exe"), true);
  }

  // Puts the running executable at `exe`, with or without wintun.dll beside it.
  void placeExecutable(const std::string& exe, bool withWintun) {
    runningExe = exe;
    (void)os::makeDirs(os::parentDir(exe));
    (void)os::replaceFile(exe, "MZ program");
    if (withWintun) (void)os::replaceFile(os::joinPath(os::parentDir(exe), "wintun.dll"), "MZ wintun");
  }
  installPlaces places() {
    return placesFrom([this](const char* name) { return env(name); });
  }

  Result<std::string> executablePath() override { return runningExe; }
  // The default server the running node reports; "": no node answers.
  std::string runningServer;
  // The variables env() answers; unset ones are "".
  std::map<std::string, std::string> environment = {
      {"ProgramFiles", root.file("pf")}, {"ProgramData", root.file("pd")}, {"PUBLIC", root.file("public")}};
  std::string env(const char* name) override {
    auto it = environment.find(name);
    return it == environment.end() ? "" : it->second;
  }
  std::string stateDir() override { return root.file("state"); }
  serviceManager& services() override { return manager; }
  Clock& clock() override { return steps; }
  os::ShellRunner& tools() override { return runner; }
  Result<std::string> powershell(std::string_view) override {
    events.push_back("powershell");
    return powershellResult;
  }
  void protectStateDir(const std::string& dir) override {
    events.push_back("protect " + dir);
    (void)os::makeDirs(dir);
  }
  Result<Answer> promptPassword(const std::string& heading, const std::string&) override {
    return nextDialog("new password dialog: " + heading);
  }
  Result<Answer> promptSecret(const std::string& heading, const std::string&) override {
    return nextDialog("password dialog: " + heading);
  }
  Result<void> writeUninstallKey(const std::vector<registryValue>& values) override {
    events.push_back("uninstall entry");
    if (registryResult) registry = values;
    return registryResult;
  }
  void deleteUninstallKey() override { events.push_back("delete uninstall entry"); }
  Result<std::string> runningDefaultServer() override {
    if (runningServer.empty()) return Error(kServiceNotRunning);
    return runningServer;
  }
  Result<void> startDetachedCmd(const std::string& commandLine) override {
    events.push_back("detached " + commandLine);
    return ok();
  }

 private:
  Result<Answer> nextDialog(std::string event) {
    events.push_back(std::move(event));
    if (dialogAnswers.empty()) return Answer();
    auto answer = dialogAnswers.front();
    dialogAnswers.erase(dialogAnswers.begin());
    return answer;
  }
};

}  // namespace kavo::cmd::testing
