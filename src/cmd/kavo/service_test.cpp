#include "cmd/kavo/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/log.h"
#include "cmd/kavo/install_test_util.h"

namespace kavo::cmd {
namespace {

using testing::FakeHandle;
using testing::FakeService;
using testing::SteppingClock;
using testing::TempDir;

struct ServiceFixture {
  std::vector<std::string> events;
  FakeService svc;
  SteppingClock clock;
  ServiceFixture(uint32_t state) {
    svc.events = &events;
    svc.state = state;
  }
};

TEST(WaitState, ReturnsOnceTheStateIsReachedOrNamesTheLastStateAtTheLimit) {
  struct Case {
    const char* name;
    int pendingPolls;  // queries answered with start pending before running
    std::chrono::milliseconds limit;
    const char* want;  // empty: success
  } cases[] = {
      {"already there", 0, std::chrono::seconds(20), ""},
      {"running after 10 s", 34, std::chrono::seconds(20), ""},
      // A service that takes 25 s: the wait gives up at 20 s and the service keeps starting.
      {"running after 25 s", 84, std::chrono::seconds(20), "el servicio no respondió a tiempo (estado 2)"},
  };
  for (const auto& c : cases) {
    ServiceFixture f(kStateStopped);
    f.svc.moveTo(kStateStartPending, kStateRunning, c.pendingPolls);
    FakeHandle h(f.svc);
    const auto started = f.clock.now();
    auto r = waitState(h, kStateRunning, c.limit, f.clock);
    if (*c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      EXPECT_LE(f.clock.now() - started, c.limit + std::chrono::milliseconds(300)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ServiceSteps, DoNothingWhenAlreadyThereAndWrapTheirFailures) {
  using Step = Result<void> (*)(serviceHandle&, Clock&);
  const Step start = startStep, stop = stopStep;
  const Error denied("acceso denegado");
  struct Case {
    const char* name;
    uint32_t state;
    Step step;
    bool refuse;  // the start or the stop control fails
    std::vector<std::string> events;
    uint32_t after;
    std::string error;  // empty: success
  } cases[] = {
      {"start a running service", kStateRunning, start, false, {}, kStateRunning, ""},
      {"stop a stopped service", kStateStopped, stop, false, {}, kStateStopped, ""},
      {"start", kStateStopped, start, false, {"start service"}, kStateRunning, ""},
      {"stop", kStateRunning, stop, false, {"stop service"}, kStateStopped, ""},
      {"start refused",
       kStateStopped,
       start,
       true,
       {"start service"},
       kStateStopped,
       "no se pudo iniciar el servicio: acceso denegado"},
      {"stop refused",
       kStateRunning,
       stop,
       true,
       {"stop service"},
       kStateRunning,
       "no se pudo detener el servicio: acceso denegado"},
  };
  for (const auto& c : cases) {
    ServiceFixture f(c.state);
    if (c.refuse) f.svc.startResult = f.svc.stopResult = denied;
    FakeHandle h(f.svc);
    auto r = c.step(h, f.clock);
    EXPECT_EQ(f.events, c.events) << c.name;
    EXPECT_EQ(f.svc.state, c.after) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void writeBytes(const std::string& path, size_t n, char fill) {
  std::ofstream(fsPath(path), std::ios::binary) << std::string(n, fill);
}

// The service control manager's side of a registration: records each call and fails the one named.
struct RecordingConfig final : serviceConfig {
  bool present = false;
  std::string failing;  // the call that fails, "" for none
  std::vector<std::string> calls;
  std::optional<recoveryActions> recovery;
  std::optional<bool> flag;

  Result<void> step(std::string call) {
    const bool fails = call.starts_with(failing + " ") || call == failing;
    calls.push_back(std::move(call));
    if (!failing.empty() && fails) return Error("acceso denegado");
    return ok();
  }
  bool exists() override {
    calls.push_back("exists");
    return present;
  }
  Result<void> create(const std::string& commandLine, const std::string& display) override {
    return step("create " + commandLine + " | " + display);
  }
  Result<void> update(const std::string& commandLine, const std::string& display) override {
    return step("update " + commandLine + " | " + display);
  }
  Result<void> setDescription(const std::string& text) override { return step("description " + text); }
  Result<void> setRecoveryActions(const recoveryActions& actions) override {
    recovery = actions;
    return step("recovery");
  }
  Result<void> setFailureActionsFlag(bool on) override {
    flag = on;
    return step("flag");
  }
};

TEST(RegisterService, CreatesOrUpdatesWithDescriptionAndRecovery) {
  const std::string exe = "C:\\Program Files\\SolvaneVPN\\kavo.exe";
  const std::string line = "\"C:\\Program Files\\SolvaneVPN\\kavo.exe\" service | Solvane VPN";
  const std::string description = std::string("description ") + kServiceDescription;
  const std::vector<std::string> settings = {"recovery", "flag"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool present;
    std::string failing;
    std::vector<std::string> calls;
    std::string error;  // "" for success
  } cases[] = {
      {"new", false, "", plus({"exists", "create " + line, description}, settings), ""},
      {"existing", true, "", plus({"exists", "update " + line, description}, settings), ""},
      {"create fails", false, "create", {"exists", "create " + line}, "creando el servicio: acceso denegado"},
      {"description of a new one fails",
       false,
       "description",
       {"exists", "create " + line, description},
       "creando el servicio: acceso denegado"},
      {"update fails",
       true,
       "update",
       {"exists", "update " + line},
       "actualizando el servicio: acceso denegado"},
      {"description of an existing one fails",
       true,
       "description",
       {"exists", "update " + line, description},
       "actualizando el servicio: acceso denegado"},
      {"recovery refused (as by Wine)", false, "recovery",
       plus({"exists", "create " + line, description}, settings), ""},
      {"flag refused", true, "flag", plus({"exists", "update " + line, description}, settings), ""},
  };
  for (const auto& c : cases) {
    RecordingConfig scm;
    scm.present = c.present;
    scm.failing = c.failing;
    auto r = registerServiceWith(scm, exe);
    EXPECT_EQ(scm.calls, c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      // Restarts after 5, 10 and 30 s, forgotten after a day, also after an error exit code.
      using std::chrono::seconds;
      EXPECT_EQ(scm.recovery, (recoveryActions{{seconds(5), seconds(10), seconds(30)}, seconds(86400)}))
          << c.name;
      EXPECT_EQ(scm.flag, true) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ServiceCommandLine, CarriesTheDefaultServerWhenThereIsOne) {
  EXPECT_EQ(serviceCommandLine(R"(C:\Program Files\SolvaneVPN\kavo.exe)", ""),
            R"("C:\Program Files\SolvaneVPN\kavo.exe" service)");
  EXPECT_EQ(serviceCommandLine(R"(C:\kavo.exe)", "https://vpn.example.org/a b"),
            R"(C:\kavo.exe service -server "https://vpn.example.org/a b")");
}

// What the service manager starts is read back as the service command reads it.
TEST(ParseServiceFlags, ReadsTheRegisteredOptions) {
  auto o = parseServiceFlags(std::vector<std::string>{"-server", "https://vpn.example.org", "-port", "7000"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->server, "https://vpn.example.org");
  EXPECT_EQ(o->port, 7000u);
  EXPECT_EQ(o->ui, "127.0.0.1:7781");
  auto plain = parseServiceFlags({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server, KAVO_DEFAULT_SERVER);
  auto bad = parseServiceFlags(std::vector<std::string>{"-servidor", "x"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("opciones del servicio: "));
}

TEST(RotateLog, MovesOnlyALogLargerThanFiveMebibytes) {
  struct Case {
    uintmax_t size;
    bool moved;
  } cases[] = {{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string log = dir.file("kavo.log"), old = dir.file("kavo.log.old");
    writeBytes(old, 10, 'o');
    writeBytes(log, c.size, 'x');
    rotateLog(log);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(fsPath(log), ec), !c.moved) << c.size;
    EXPECT_EQ(std::filesystem::file_size(fsPath(old), ec), c.moved ? c.size : 10) << c.size;
  }
}

TEST(OpenLog, CreatesTheStateDirectoryAndAppendsToTheLog) {
  TempDir root;
  const std::string state = os::joinPath(root.path(), "a/b");
  openLog(state);
  log::printf("una línea");
  log::discard();  // releases the file
  auto text = os::readFile(os::joinPath(state, "kavo.log"));
  log::toConsole();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("una línea\n")) << *text;
}

// The handler with an engine that runs until stopped (or, with `ignoreStop`, until released).
struct HandlerRun {
  std::shared_ptr<serviceInbox> inbox = std::make_shared<serviceInbox>();
  std::vector<serviceStatus> reports;
  std::atomic<bool> engineStopped{false};

  serviceExit run(const engineRun& engine, std::chrono::milliseconds stopLimit = std::chrono::seconds(20)) {
    return executeService(
        inbox, [this](const serviceStatus& s) { reports.push_back(s); }, engine, stopLimit);
  }
  // Polls its token, so that what is tested is the handler and not the stop callbacks of the
  // standard library (which MinGW's libstdc++ 12 could leave waiting forever).
  engineRun untilStopped() {
    return [this](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      engineStopped = true;
      return ok();
    };
  }
};

const serviceStatus kStartPending{kStateStartPending, 0, 0};
const serviceStatus kRunning{kStateRunning, kAcceptStopAndShutdown, 0};
const serviceStatus kStopPending{kStateStopPending, 0, 20000};

TEST(ExecuteService, StopAndShutdownEndCleanlyAfterTheEngineHasStopped) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    HandlerRun h;
    h.inbox->control(kControlInterrogate);
    h.inbox->control(200);  // a control it does not know is ignored
    h.inbox->control(control);
    EXPECT_EQ(h.run(h.untilStopped()), (serviceExit{false, 0})) << control;
    EXPECT_TRUE(h.engineStopped) << control;
    // The interrogation is answered with the running status again.
    EXPECT_EQ(h.reports, (std::vector<serviceStatus>{kStartPending, kRunning, kRunning, kStopPending}))
        << control;
  }
}

TEST(ExecuteService, AnEngineFailureEndsWithTheServiceSpecificCodeAndALogLine) {
  std::vector<std::string> lines;
  log::toSink([&](std::string_view line) { lines.emplace_back(line); });
  log::setTimePrefix(false);
  HandlerRun h;
  auto exit = h.run([](std::stop_token) -> Result<void> { return Error("el visor no está disponible"); });
  log::setTimePrefix(true);
  log::toConsole();
  EXPECT_EQ(exit, (serviceExit{true, 1}));
  EXPECT_EQ(lines, std::vector<std::string>{"el servicio se detiene: el visor no está disponible\n"});
  EXPECT_EQ(h.reports, (std::vector<serviceStatus>{kStartPending, kRunning}));

  HandlerRun clean;
  EXPECT_EQ(clean.run([](std::stop_token) { return ok(); }), (serviceExit{false, 0}));
}

TEST(ExecuteService, AnEngineSlowerThanTheStopLimitIsLeftBehind) {
  HandlerRun h;
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.inbox->control(kControlStop);
  const auto started = std::chrono::steady_clock::now();
  auto exit = h.run(
      [release](std::stop_token) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ok();
      },
      std::chrono::milliseconds(100));
  EXPECT_EQ(exit, (serviceExit{false, 0, true}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  *release = true;  // the engine task still delivers its result into the inbox it shares
}

}  // namespace
}  // namespace kavo::cmd
