#include "cmd/kavo/default_launch.h"
#ifndef _WIN32
#include "cmd/kavo/systemd.h"
#endif

#include <gtest/gtest.h>

#include "cmd/kavo/cmd_test_util.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/local.h"
#include "cmd/kavo/service.h"

namespace kavo::cmd {
namespace {

constexpr const char* kStopped = "El servicio Solvane VPN está detenido.\n\n¿Quieres iniciarlo?";
constexpr const char* kNotInstalled =
    "Solvane VPN no está instalado en este equipo.\n\n¿Quieres instalarlo ahora como servicio? Se iniciará "
    "solo "
    "al encender el equipo.";
constexpr const char* kViewer = "open http://127.0.0.1:7781/";

panelState state(std::string version, bool needsSetup = false) {
  panelState s;
  s.Version = std::move(version);
  s.NeedsSetup = needsSetup;
  return s;
}

// A machine scripted for one launch: what the panel answers before and after, whether the service
// is registered, how starting and installing go and how the questions are answered. Every call is
// recorded in order.
struct Launch {
  Result<panelState> before = Error("no responde");
  Result<panelState> after = Error("no responde");
  bool installed = false;
  Result<void> startResult = ok(), installResult = ok();
  std::vector<int> answers;  // 6 Yes, 7 No, one per question

  std::vector<std::string> events;
  testing::Console console;

  Result<void> run() {
    console.cli.msgBox = [this](std::string_view text, uint32_t type) {
      events.push_back("ask " + std::string(text) + (type == 0x24 ? "" : " (wrong type)"));
      if (answers.empty()) return 7;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    launchDeps deps{
        [this] { return before; },
        [this](std::chrono::milliseconds wait) {
          events.push_back("wait " + std::to_string(wait.count()));
          return after;
        },
        [this] { return installed; },
        [this] {
          events.push_back("start");
          return startResult;
        },
        [this] {
          events.push_back("install");
          return installResult;
        },
        [this] { events.push_back("set-password"); },
        [this](const std::string& url) { events.push_back("open " + url); },
    };
    return defaultLaunch(console.cli, deps);
  }
};

TEST(DefaultLaunch, EveryWayToTheViewer) {
  const std::string older =
      "Hay instalada la versión 0.5.1 de Solvane VPN.\n\n¿Actualizar a la versión 0.5.2?";
  struct Case {
    const char* name;
    Launch l;
    std::vector<std::string> events;
    std::string error;  // empty: success
  } cases[] = {
      {"running, same version", {state("0.5.2")}, {kViewer}, ""},
      {"running, newer version", {state("0.6.0")}, {kViewer}, ""},
      {"running, needs a password", {state("0.5.2", true)}, {"set-password", kViewer}, ""},
      {"running an older version, updated",
       {state("0.5.1"), state("0.5.2", true), false, ok(), ok(), {6}},
       {"ask " + older, "install", "wait 20000", "set-password", kViewer},
       ""},
      {"running an older version, panel gone after the update",
       {state("0.5.1", true), Error("no responde"), false, ok(), ok(), {6}},
       {"ask " + older, "install", "wait 20000", kViewer},
       ""},
      {"running an older version, declined",
       {state("0.5.1", true), {}, false, ok(), ok(), {7}},
       {"ask " + older, "set-password", kViewer},
       ""},
      {"running an older version, update fails",
       {state("0.5.1"), {}, false, ok(), Error("copiando kavo.exe: en uso"), {6}},
       {"ask " + older, "install"},
       "copiando kavo.exe: en uso"},
      {"stopped, started",
       {Error("x"), state("0.5.2", true), true, ok(), ok(), {6}},
       {std::string("ask ") + kStopped, "start", "wait 20000", kViewer},
       ""},
      {"stopped, declined", {Error("x"), {}, true, ok(), ok(), {7}}, {std::string("ask ") + kStopped}, ""},
      {"stopped, start fails",
       {Error("x"), {}, true, Error("no se pudo iniciar el servicio: y"), ok(), {6}},
       {std::string("ask ") + kStopped, "start"},
       "no se pudo iniciar el servicio: y"},
      {"stopped, panel never comes",
       {Error("x"), Error("x"), true, ok(), ok(), {6}},
       {std::string("ask ") + kStopped, "start", "wait 20000"},
       ""},
      {"not installed, installed",
       {Error("x"), state("0.5.2"), false, ok(), ok(), {6}},
       {std::string("ask ") + kNotInstalled, "install", "wait 20000", kViewer},
       ""},
      {"not installed, declined",
       {Error("x"), {}, false, ok(), ok(), {7}},
       {std::string("ask ") + kNotInstalled},
       ""},
      {"not installed, install fails",
       {Error("x"), {}, false, ok(), Error("falta wintun.dll"), {6}},
       {std::string("ask ") + kNotInstalled, "install"},
       "falta wintun.dll"},
  };
  for (auto& c : cases) {
    auto r = c.l.run();
    EXPECT_EQ(c.l.events, c.events) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(CommandTable, CarriesTheServiceAndInstallationCommands) {
  struct Case {
    std::string_view word;
    Handler handler;
  } cases[] = {
      {"", cmdDefault},        {"service", cmdService},
#ifdef _WIN32
      {"install", cmdInstall}, {"uninstall", cmdUninstall},
#else
      // Linux installs the systemd unit.
      {"install", cmdInstallSystemd},
      {"uninstall", cmdUninstallSystemd},
#endif
      {"start", cmdStart},     {"stop", cmdStop},           {"metrics", cmdMetrics},
  };
  for (const auto& c : cases) {
    auto table = commands();
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& k) { return k.word == c.word; });
    ASSERT_NE(it, table.end()) << c.word;
    EXPECT_EQ(it->handler, c.handler) << c.word;
  }
}

}  // namespace
}  // namespace kavo::cmd
