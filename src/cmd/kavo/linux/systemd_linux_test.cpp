#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/panel_password.h"
#include "cmd/kavo/install_test_util.h"
#include "cmd/kavo/systemd.h"
#include "os/testing/fake_shell.h"

namespace kavo::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Call = os::FakeShellRunner::Call;

// The unit's settings by section, in order; comments and blank lines left out.
std::map<std::string, std::vector<std::string>> sections(const std::string& unit) {
  std::map<std::string, std::vector<std::string>> out;
  std::string section;
  size_t start = 0;
  while (start < unit.size()) {
    size_t end = unit.find('\n', start);
    if (end == std::string::npos) end = unit.size();
    const std::string line = unit.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    out[section].push_back(line);
  }
  return out;
}

TEST(UnitText, HasTheServiceSettingsInTheirSections) {
  const auto got = sections(unitText("/usr/local/bin/kavo"));
  struct Case {
    const char* section;
    const char* line;
  } cases[] = {
      {"Unit", "Description=Solvane VPN"},
      {"Unit", "After=network-online.target"},
      {"Unit", "StartLimitIntervalSec=0"},  // restarts never stop, as on Windows
      {"Service", "Type=notify"},
      {"Service", "ExecStart=/usr/local/bin/kavo service -server ${KAVO_SERVER}"},
      {"Service", "Restart=on-failure"},
      {"Service", "RestartSec=5s"},
      {"Service", "RestartSteps=2"},
      {"Service", "RestartMaxDelaySec=30s"},
      {"Service", "ProtectSystem=strict"},
      {"Service", "ProtectHome=yes"},
      {"Service", "PrivateTmp=yes"},
      {"Service", "NoNewPrivileges=yes"},
      {"Service", "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE"},
      {"Service", "StateDirectory=solvane-vpn"},
      {"Service", "StateDirectoryMode=0700"},
      {"Service", "RuntimeDirectory=wireguard"},
      {"Service", "DeviceAllow=/dev/net/tun rw"},
      {"Install", "WantedBy=multi-user.target"},
  };
  for (const auto& c : cases) {
    auto it = got.find(c.section);
    ASSERT_NE(it, got.end()) << c.section;
    EXPECT_THAT(it->second, ::testing::Contains(c.line)) << "[" << c.section << "] " << c.line;
  }
  for (const auto& [section, lines] : got) {
    EXPECT_THAT((std::vector<std::string>{"Unit", "Service", "Install"}), ::testing::Contains(section));
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::ContainsRegex("^[A-Za-z]+=")) << line;
  }
}

TEST(UnitText, WritesTheProgramAndTheServerAsOneCommandLineWordEach) {
  struct Case {
    const char* exe;
    const char* server;
    const char* execStart;
  } cases[] = {
      {"/usr/bin/kavo", "", "ExecStart=/usr/bin/kavo service -server ${KAVO_SERVER}"},
      {"/opt/Solvane VPN/kavo", "", "ExecStart=\"/opt/Solvane VPN/kavo\" service -server ${KAVO_SERVER}"},
      {"/opt/a\"b\\c/kavo", "", "ExecStart=\"/opt/a\\\"b\\\\c/kavo\" service -server ${KAVO_SERVER}"},
      {"/opt/100%/kavo", "", "ExecStart=/opt/100%%/kavo service -server ${KAVO_SERVER}"},
      {"/opt/$HOME/kavo", "", "ExecStart=/opt/$$HOME/kavo service -server ${KAVO_SERVER}"},
      {"/usr/local/bin/kavo", "https://vpn.example.org",
       "ExecStart=/usr/local/bin/kavo service -server https://vpn.example.org"},
      {"/usr/local/bin/kavo", "https://vpn.example.org/100%/$a",
       "ExecStart=/usr/local/bin/kavo service -server https://vpn.example.org/100%%/$$a"},
  };
  for (const auto& c : cases) {
    const std::string unit = unitText(c.exe, c.server);
    EXPECT_THAT(sections(unit)["Service"], ::testing::Contains(c.execStart)) << c.exe;
    EXPECT_THAT(sections(unit)["Service"], ::testing::Contains("EnvironmentFile=-/etc/default/solvane-vpn"));
    EXPECT_THAT(unit, ::testing::Not(::testing::ContainsRegex("@KAVO_[A-Z]+@"))) << c.exe;
  }
}

// The places of the Linux installation inside one temporary folder; "booted" decides whether
// systemd counts as running.
struct SystemdFixture {
  testing::TempDir root;
  os::FakeShellRunner systemctl;
  systemdPlaces places;
  std::unique_ptr<systemdManager> manager;

  explicit SystemdFixture(bool booted) {
    places.exe = root.file("bin/kavo");
    places.unitDir = root.file("system");
    places.bootedMarker = root.file("run-systemd");
    if (booted) std::filesystem::create_directories(places.bootedMarker);
    manager = std::make_unique<systemdManager>(systemctl, places);
  }
};

TEST(SystemdManager, RegisterWritesTheUnitAndEnablesIt) {
  for (bool booted : {false, true}) {
    SystemdFixture f(booted);
    EXPECT_FALSE(f.manager->installed());
    ASSERT_TRUE(f.manager->registerService("/usr/local/bin/kavo", "")) << booted;
    EXPECT_TRUE(f.manager->installed());
    auto unit = os::readFile(f.places.unitPath());
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, unitText("/usr/local/bin/kavo"));
    struct stat st {};
    ASSERT_EQ(::stat(f.places.unitPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(std::filesystem::read_symlink(f.places.wantsLink()), f.places.unitPath());
    // Only a running systemd has a configuration to reload.
    if (booted)
      EXPECT_THAT(f.systemctl.calls(), ElementsAre(Call{"systemctl", {"daemon-reload"}}));
    else
      EXPECT_TRUE(f.systemctl.calls().empty());
    // Again, over the first: still one unit and one link.
    ASSERT_TRUE(f.manager->registerService("/usr/bin/kavo", ""));
    EXPECT_THAT(*os::readFile(f.places.unitPath()),
                HasSubstr("ExecStart=/usr/bin/kavo service -server ${KAVO_SERVER}"));
  }
}

TEST(SystemdManager, ReadsTheStateFromIsActive) {
  struct Case {
    os::FakeShellRunner::Answer answer;
    uint32_t want;
  } cases[] = {
      {std::string("active\n"), kStateRunning},
      {std::string("reloading\n"), kStateRunning},
      {os::FakeShellRunner::exited(3, "activating\n"), kStateStartPending},
      {os::FakeShellRunner::exited(3, "deactivating\n"), kStateStopPending},
      {os::FakeShellRunner::exited(3, "inactive\n"), kStateStopped},
      {os::FakeShellRunner::exited(3, "failed\n"), kStateStopped},
  };
  for (const auto& c : cases) {
    SystemdFixture f(true);
    ASSERT_TRUE(f.manager->registerService("/usr/local/bin/kavo", ""));
    auto svc = f.manager->open();
    ASSERT_TRUE(svc);
    f.systemctl.queue(c.answer);
    auto state = (*svc)->queryState();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want) << (c.answer ? *c.answer : os::outputOf(c.answer.error()));
    EXPECT_EQ(f.systemctl.calls().back(), (Call{"systemctl", {"is-active", kUnitName}}));
  }
}

TEST(SystemdManager, StartsAndStopsThroughSystemctlAndKeepsItsExplanation) {
  SystemdFixture f(true);
  EXPECT_EQ(f.manager->open().error().message(), "el servicio Solvane VPN no está instalado");
  ASSERT_TRUE(f.manager->registerService("/usr/local/bin/kavo", ""));
  auto svc = f.manager->open();
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->start());
  ASSERT_TRUE((*svc)->sendStop());
  f.systemctl.queue(os::FakeShellRunner::exited(
      1, "Job for solvane-vpn.service failed because the control process exited with error code.\n"));
  auto failed = (*svc)->start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Job for solvane-vpn.service failed because the control process exited with error code.");
  EXPECT_THAT(f.systemctl.calls(),
              ElementsAre(Call{"systemctl", {"daemon-reload"}}, Call{"systemctl", {"start", kUnitName}},
                          Call{"systemctl", {"stop", kUnitName}}, Call{"systemctl", {"start", kUnitName}}));

  ASSERT_TRUE((*svc)->remove());
  EXPECT_FALSE(f.manager->installed());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.places.wantsLink())));
  EXPECT_EQ(f.systemctl.calls().back(), (Call{"systemctl", {"daemon-reload"}}));
}

TEST(SystemdManager, WithoutSystemdOnlyTheFilesChange) {
  SystemdFixture f(false);
  ASSERT_TRUE(f.manager->registerService("/usr/local/bin/kavo", ""));
  auto svc = f.manager->open();
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->queryState().error().message(), kNoSystemd);
  EXPECT_EQ((*svc)->start().error().message(), kNoSystemd);
  EXPECT_EQ((*svc)->sendStop().error().message(), kNoSystemd);
  ASSERT_TRUE((*svc)->remove());
  EXPECT_FALSE(f.manager->installed());
  EXPECT_TRUE(f.systemctl.calls().empty());
}

// The installation steps on the recording machine of the Windows tests, with the Linux places
// in its temporary folder.
struct LinuxInstall {
  testing::FakeSystem sys;
  testing::Console console;
  systemdPlaces places;
  std::istringstream in;  // standard input, for -password-stdin

  LinuxInstall() {
    places.exe = sys.root.file("usr-local-bin/kavo");
    places.bootedMarker = sys.root.file("run-systemd-system");  // no systemd unless a test makes it
    sys.placeExecutable(sys.root.file("descargas/kavo"), false);
    sys.manager.exists = false;
  }
};

TEST(InstallSystemd, CopiesRegistersAndStartsInOrder) {
  LinuxInstall f;
  f.sys.manager.exists = true;
  f.sys.manager.svc.state = kStateRunning;  // an older copy runs: stopped before the copy
  f.sys.dialogAnswers = {Answer("visor-secreto")};
  ASSERT_TRUE(installSystemd(f.console.cli, f.sys, f.places, {}, f.in));
  // The question comes before any change, since it may be refused.
  EXPECT_THAT(f.sys.events,
              ElementsAre("new password dialog: Crea la contraseña del visor", "stop service",
                          "protect " + f.sys.stateDir(), "register " + f.places.exe, "start service"));
  EXPECT_EQ(os::readFile(f.places.exe).value(), "MZ program");
  struct stat st {};
  ASSERT_EQ(::stat(f.places.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(client::CheckPanelPasswordOffline(f.sys.stateDir(), "visor-secreto"));
  ASSERT_EQ(f.console.boxes.size(), 1u);
  EXPECT_THAT(f.console.boxes[0].text, HasSubstr("solvane-vpn.service"));
}

TEST(InstallSystemd, ADeclinedPasswordPointsToTheCommandThatSetsItLater) {
  LinuxInstall f;
  f.sys.dialogAnswers = {Answer()};
  ASSERT_TRUE(installSystemd(f.console.cli, f.sys, f.places, {}, f.in));
  EXPECT_FALSE(client::HasPanelPassword(f.sys.stateDir()));
  ASSERT_EQ(f.console.boxes.size(), 2u);
  EXPECT_EQ(
      f.console.boxes[0].text,
      "Sin contraseña no se podrá abrir el visor.\n\nPodrás crearla después con «sudo kavo set-password».");
}

TEST(InstallSystemd, QuietFromTheInstalledProgramNeitherCopiesNorAsks) {
  LinuxInstall f;
  f.sys.placeExecutable(f.places.exe, false);
  (void)os::replaceFile(f.places.exe, "running copy");
  ASSERT_TRUE(installSystemd(f.console.cli, f.sys, f.places, {true, "", false}, f.in));
  EXPECT_THAT(f.sys.events,
              ElementsAre("protect " + f.sys.stateDir(), "register " + f.places.exe, "start service"));
  EXPECT_EQ(os::readFile(f.places.exe).value(), "running copy");
  EXPECT_TRUE(f.console.boxes.empty());
}

TEST(InstallSystemd, SaysWhatIsInstalledWhenTheStartFailsAndWithoutSystemdWhatToRunInstead) {
  const std::string installed =
      "solvane-vpn.service está instalado y activado, pero no se pudo iniciar el servicio: ";
  struct Case {
    const char* name;
    bool systemd;
    Error startError;
    std::string want;
  } cases[] = {
      {"no systemd", false, Error(kNoSystemd),
       installed + "systemd no está en marcha en este sistema. Sin systemd, arranca el nodo en primer plano "
                   "con «sudo "
                   "kavo service» (sigue en marcha hasta Ctrl+C)"},
      {"a failing unit", true, Error("código de salida 1"), installed + "código de salida 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxInstall f;
    if (c.systemd) ASSERT_TRUE(os::makeDirs(f.places.bootedMarker));
    f.sys.manager.svc.startResult = c.startError;
    auto r = installSystemd(f.console.cli, f.sys, f.places, {true, "", false}, f.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(f.sys.manager.svc.registeredExe, f.places.exe);
  }
}

// Without a terminal the question fails, and nothing of the installation is left behind.
TEST(InstallSystemd, ARefusedQuestionLeavesNothingBehind) {
  LinuxInstall f;
  f.sys.dialogAnswers = {Result<Answer>(
      Error("no hay un terminal donde pedir la contraseña (usa -password-file o -password-stdin)"))};
  auto r = installSystemd(f.console.cli, f.sys, f.places, {}, f.in);
  ASSERT_FALSE(r);
  EXPECT_THAT(f.sys.events, ElementsAre("new password dialog: Crea la contraseña del visor"));
  EXPECT_FALSE(std::filesystem::exists(f.places.exe));
  EXPECT_TRUE(f.sys.manager.svc.registeredExe.empty());
}

TEST(InstallSystemd, APasswordFromStandardInputAsksNothing) {
  LinuxInstall f;
  f.in.str("secreto-del-visor\n");
  ASSERT_TRUE(installSystemd(f.console.cli, f.sys, f.places, {false, "", false, true}, f.in));
  EXPECT_TRUE(client::CheckPanelPasswordOffline(f.sys.stateDir(), "secreto-del-visor"));
  for (const auto& e : f.sys.events) EXPECT_THAT(e, ::testing::Not(HasSubstr("dialog")));
}

TEST(InstallSystemd, AnUnreadablePasswordFileChangesNothing) {
  LinuxInstall f;
  auto r = installSystemd(f.console.cli, f.sys, f.places, {true, f.sys.root.file("nada.txt"), false}, f.in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.sys.events.empty());
  EXPECT_FALSE(std::filesystem::exists(f.places.exe));
}

TEST(RemoveSystemd, StopsRemovesTheUnitAndDeletesTheProgram) {
  LinuxInstall f;
  f.sys.manager.exists = true;
  f.sys.manager.svc.state = kStateRunning;
  ASSERT_TRUE(os::makeDirs(os::parentDir(f.places.exe)));
  ASSERT_TRUE(os::replaceFile(f.places.exe, "program"));
  ASSERT_TRUE(removeSystemd(f.sys, f.places));
  EXPECT_THAT(f.sys.events, ElementsAre("stop service", "delete service"));
  EXPECT_FALSE(std::filesystem::exists(f.places.exe));

  LinuxInstall never;  // nothing installed: nothing to do, and no error
  ASSERT_TRUE(removeSystemd(never.sys, never.places));
  EXPECT_TRUE(never.sys.events.empty());
}

}  // namespace
}  // namespace kavo::cmd
