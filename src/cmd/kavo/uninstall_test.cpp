#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "client/panel_password.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/install_test_util.h"

namespace kavo::cmd {
namespace {

using testing::Box;
using testing::Console;
using testing::FakeSystem;

constexpr const char* kWrong = "la contraseña no es correcta: no se ha desinstalado Solvane VPN";
constexpr const char* kWrongBox = "La contraseña no es correcta.";
constexpr const char* kDialog = "password dialog: Desinstalar Solvane VPN";

namespace fs = std::filesystem;

// A console whose questions are answered from a list (Yes = 6, No = 7) and that records them.
struct Answering : Console {
  std::vector<int> answers;
  Answering() {
    cli.msgBox = [this](std::string_view text, uint32_t type) {
      boxes.push_back({std::string(text), type});
      if (type != 0x24 || answers.empty()) return 1;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

// config.json holding the viewer password "secreta1", hashed once for all cases.
const std::string& configWithPassword() {
  static const std::string config = [] {
    testing::TempDir dir;
    (void)client::SetPanelPasswordOffline(dir.path(), "secreta1");
    return os::readFile(os::joinPath(dir.path(), "config.json")).value_or("");
  }();
  return config;
}

TEST(UninstallAllowed, ChecksThePasswordFromAFileStandardInputOrTheDialog) {
  struct Case {
    const char* name;
    bool passwordSet;
    uninstallOptions o;
    std::string fileContent;  // written to the password file when o.passwordFile is "FILE"
    std::string stdinText;
    std::vector<Result<Answer>> dialogs;
    std::vector<int> answers;
    Result<bool> want;
    std::vector<Box> boxes;
    int dialogsShown;
  } cases[] = {
      {"no password, quiet", false, {true}, "", "", {}, {}, true, {}, 0},
      {"no password, confirmed",
       false,
       {},
       "",
       "",
       {},
       {6},
       true,
       {{"¿Desinstalar Solvane VPN de este equipo?", 0x24}},
       0},
      {"no password, declined",
       false,
       {},
       "",
       "",
       {},
       {7},
       false,
       {{"¿Desinstalar Solvane VPN de este equipo?", 0x24}},
       0},
      {"right password in a file", true, {true, false, false, "FILE"}, "secreta1\n", "", {}, {}, true, {}, 0},
      {"wrong password in a file",
       true,
       {true, false, false, "FILE"},
       "otra-cosa",
       "",
       {},
       {},
       Error(kWrong),
       {},
       0},
      {"right password on standard input",
       true,
       {true, false, true},
       "",
       "secreta1\r\n",
       {},
       {},
       true,
       {},
       0},
      {"empty standard input",
       true,
       {true, false, true},
       "",
       "",
       {},
       {},
       Error("no hay contraseña en la entrada estándar (EOF)"),
       {},
       0},
      {"quiet without a password",
       true,
       {true},
       "",
       "",
       {},
       {},
       Error("para desinstalar hace falta la contraseña del visor (usa -password-stdin)"),
       {},
       0},
      {"dialog: right at once", true, {}, "", "", {Answer("secreta1")}, {}, true, {}, 1},
      {"dialog: right the second time",
       true,
       {},
       "",
       "",
       {Answer("mal"), Answer("secreta1")},
       {},
       true,
       {{kWrongBox, 0x10}},
       2},
      // The third wrong password shows no box of its own: the final error follows it.
      {"dialog: wrong three times",
       true,
       {},
       "",
       "",
       {Answer("mal"), Answer("mal"), Answer("mal")},
       {},
       Error(kWrong),
       {{kWrongBox, 0x10}, {kWrongBox, 0x10}},
       3},
      {"dialog: cancelled", true, {}, "", "", {Answer("mal"), Answer()}, {}, false, {{kWrongBox, 0x10}}, 2},
      {"dialog: cannot be shown",
       true,
       {},
       "",
       "",
       {Error("no se pudo mostrar la ventana de contraseña: x")},
       {},
       Error("no se pudo mostrar la ventana de contraseña: x"),
       {},
       1},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    Answering console;
    console.answers = c.answers;
    sys.dialogAnswers = c.dialogs;
    if (c.passwordSet) {
      ASSERT_TRUE(os::makeDirs(sys.stateDir()));
      ASSERT_TRUE(os::replaceFile(os::joinPath(sys.stateDir(), "config.json"), configWithPassword()));
    }
    uninstallOptions o = c.o;
    if (o.passwordFile == "FILE") {
      o.passwordFile = sys.root.file("clave.txt");
      ASSERT_TRUE(os::replaceFile(o.passwordFile, c.fileContent));
    }
    std::istringstream in(c.stdinText);
    auto got = uninstallAllowed(console.cli, sys, sys.stateDir(), o, in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message()) << c.name;
    }
    EXPECT_EQ(console.boxes, c.boxes) << c.name;
    EXPECT_EQ(std::count(sys.events.begin(), sys.events.end(), kDialog), c.dialogsShown) << c.name;
    if (!o.passwordFile.empty()) {
      EXPECT_FALSE(fs::exists(fs::path(o.passwordFile))) << c.name << ": file kept";
    }
  }
}

// An installed machine: the service running, the Start menu folder, an old desktop shortcut and
// the program folder in place.
struct Installed {
  FakeSystem sys;
  installPlaces p = sys.places();
  Installed() {
    sys.manager.svc.state = kStateRunning;
    for (const auto& dir : {p.startMenuDir, p.publicDesktop, p.programDir, sys.stateDir()})
      (void)os::makeDirs(dir);
    (void)os::replaceFile(os::joinPath(p.startMenuDir, "Solvane VPN.lnk"), "lnk");
    (void)os::replaceFile(os::joinPath(p.publicDesktop, "Solvane VPN.lnk"), "lnk");
    (void)os::replaceFile(p.exe, "MZ program");
  }
  std::vector<std::string> removalSteps() {
    return {"stop service", "delete service",
            "netsh advfirewall firewall delete rule name=Solvane VPN (programa)",
            "netsh advfirewall firewall delete rule name=Solvane VPN", "delete uninstall entry"};
  }
};

TEST(DoUninstall, FromACopyOutsideRemovesEverythingAtOnce) {
  Installed m;
  ASSERT_TRUE(doUninstall(m.sys));
  EXPECT_EQ(m.sys.events, m.removalSteps());
  EXPECT_FALSE(fs::exists(fs::path(m.p.startMenuDir)));
  EXPECT_FALSE(fs::exists(fs::path(os::joinPath(m.p.publicDesktop, "Solvane VPN.lnk"))));
  EXPECT_FALSE(fs::exists(fs::path(m.p.programDir)));
}

TEST(DoUninstall, FromTheInstalledProgramLeavesTheFolderToADetachedCommand) {
  Installed m;
  m.sys.placeExecutable(m.p.exe, true);
  ASSERT_TRUE(doUninstall(m.sys));
  auto want = m.removalSteps();
  want.push_back("detached " + selfRemovalCommandLine(m.p.programDir));
  EXPECT_EQ(m.sys.events, want);
  EXPECT_TRUE(fs::exists(fs::path(m.p.exe)));
  EXPECT_EQ(
      selfRemovalCommandLine("C:\\Program Files\\SolvaneVPN"),
      "cmd.exe /d /c for /l %i in (1,1,60) do ( if exist \"C:\\Program Files\\SolvaneVPN\" ( rmdir /s /q "
      "\"C:\\Program Files\\SolvaneVPN\" 2>nul & ping -n 2 127.0.0.1 >nul ) )");
}

// A program folder under a doctored ProgramFiles: a name that cmd.exe would read as more than a
// name is refused before anything is removed; any other name reaches the detached command.
TEST(DoUninstall, RefusesAFolderNameThatCmdWouldReadBeforeRemovingAnything) {
  struct Case {
    const char* programFiles;
    bool accepted;
  } cases[] = {
      {"100%PATH%", false},
      {"¡Hola!", false},
      {"comilla\"", false},
      {"dos\nlíneas", false},
      {"Program Files (x86)", true},
      {"I+D & pruebas", true},
      {"a^b", true},
      {"Archivos de programa", true},
  };
  for (const auto& c : cases) {
    Installed m;
    m.sys.environment["ProgramFiles"] = m.sys.root.file(c.programFiles);
    const installPlaces p = m.sys.places();
    m.sys.placeExecutable(p.exe, true);
    EXPECT_EQ(selfRemovalAccepts(p.programDir), c.accepted) << c.programFiles;
    auto r = doUninstall(m.sys);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.programFiles << ": " << r.error().message();
      auto want = m.removalSteps();
      want.push_back("detached " + selfRemovalCommandLine(p.programDir));
      EXPECT_EQ(m.sys.events, want) << c.programFiles;
      continue;
    }
    ASSERT_FALSE(r) << c.programFiles;
    EXPECT_EQ(r.error().message(), "la carpeta del programa no se puede borrar con cmd.exe: " + p.programDir);
    EXPECT_EQ(m.sys.events, std::vector<std::string>{}) << c.programFiles << ": something was removed";
    EXPECT_EQ(m.sys.manager.svc.state, kStateRunning) << c.programFiles;
    EXPECT_TRUE(fs::exists(fs::path(os::joinPath(m.p.startMenuDir, "Solvane VPN.lnk")))) << c.programFiles;
    EXPECT_TRUE(fs::exists(fs::path(os::joinPath(m.p.publicDesktop, "Solvane VPN.lnk")))) << c.programFiles;
  }
}

TEST(DoUninstall, AServiceThatCannotBeDeletedStopsEverythingElse) {
  Installed m;
  m.sys.manager.svc.removeResult = Error("acceso denegado");
  auto r = doUninstall(m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "eliminando el servicio: acceso denegado");
  EXPECT_EQ(m.sys.events, (std::vector<std::string>{"stop service", "delete service"}));
  EXPECT_TRUE(fs::exists(fs::path(m.p.startMenuDir)));
  EXPECT_TRUE(fs::exists(fs::path(m.p.exe)));
}

TEST(UninstallAction, PurgeLeavesTheNetworkAndDeletesTheStateDirectory) {
  struct Case {
    const char* name;
    uninstallOptions o;
    std::vector<int> answers;  // no password set: the first answer confirms the uninstallation
    bool purged;
    std::vector<std::string> boxes;
  } cases[] = {
      {"quiet purge", {true, true}, {}, true, {}},
      {"quiet keeps", {true, false}, {}, false, {}},
      {"asked, purge",
       {},
       {6, 6},
       true,
       {"¿Desinstalar", "¿Borrar también", "Solvane VPN se ha desinstalado."}},
      {"asked, keep",
       {},
       {6, 7},
       false,
       {"¿Desinstalar", "¿Borrar también", "Solvane VPN se ha desinstalado."}},
      {"declined", {}, {7}, false, {"¿Desinstalar"}},
  };
  for (const auto& c : cases) {
    Installed m;
    Answering console;
    console.answers = c.answers;
    ASSERT_TRUE(os::replaceFile(os::joinPath(m.sys.stateDir(), "config.json"), "{}"));
    int leaves = 0;
    std::istringstream in;
    ASSERT_TRUE(uninstallAction(console.cli, m.sys, c.o, in, [&] { leaves++; })) << c.name;
    EXPECT_EQ(leaves, c.purged ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(fs::path(m.sys.stateDir())), !c.purged) << c.name;
    const bool removed = !fs::exists(fs::path(m.p.programDir));
    EXPECT_EQ(removed, c.boxes.size() != 1) << c.name;
    ASSERT_EQ(console.boxes.size(), c.boxes.size()) << c.name;
    for (size_t i = 0; i < c.boxes.size(); i++)
      EXPECT_THAT(console.boxes[i].text, ::testing::StartsWith(c.boxes[i]));
  }
}

TEST(LeaveNetwork, AsksARunningNodeAndIgnoresEveryFailure) {
  testing::RunningNode node;
  leaveNetwork(node.options());
  EXPECT_EQ(node.engine.leaves(), 1);

  node.engine.setLeaveError(Error("no está en ninguna red"));
  leaveNetwork(node.options());
  opts noNode = node.options();
  noNode.ui = testing::deadAddress();
  leaveNetwork(noNode);
  opts noKey = node.options();
  noKey.state = node.state.file("vacío");
  leaveNetwork(noKey);
  EXPECT_EQ(node.engine.leaves(), 2) << "only the node with its key was asked";
}

}  // namespace
}  // namespace kavo::cmd
