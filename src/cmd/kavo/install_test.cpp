#include "cmd/kavo/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/log.h"
#include "client/engine.h"
#include "client/panel_password.h"
#include "cmd/kavo/install_test_util.h"

namespace kavo::cmd {
namespace {

using testing::Console;
using testing::FakeSystem;
using ::testing::HasSubstr;

TEST(NewerVersion, ComparesTheLeadingNumberOfEachPart) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.5.10", "0.5.2", true},   {"0.5.2", "0.5.10", false}, {"0.5.2", "0.5.2", false},
      {"1.0", "1.0.0", false},     {"1.0.0", "1.0", false},    {"0.6", "0.5.9", true},
      {"0.5.2", "0.5.2.1", false}, {"1.x", "1.0", false},      {"0.5.3-beta", "0.5.2", true},
      {"0.5.2", "", true},         {"", "0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(PathCompare, AsTheFileSystemCompares) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\PROGRAM FILES\\SolvaneVPN\\", "C:\\Program Files\\SolvaneVPN", true},
      {"C:\\a\\.\\b\\..\\c", "c:/A/c", true},
      {"/tmp//x/", "/tmp/x", true},
      {"C:\\Program Files\\SolvaneVPN2", "C:\\Program Files\\SolvaneVPN", false},
      {"C:\\Program Files\\SolvaneVPN", "Program Files\\SolvaneVPN", false},
      // Letters beyond ASCII: one folder to Windows, two to a comparison of ASCII only.
      {"C:\\Programas\\ÑANDÚ", "c:\\programas\\ñandú", kWindows},
      {"C:\\Users\\ΣΟΦΊΑ\\kavo.exe", "C:\\Users\\σοφία\\KAVO.EXE", kWindows},
      {"C:\\Programas\\Nandu", "C:\\Programas\\Ñandú", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(samePath(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(PathCompare, InsideAFolder) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"C:\\Program Files\\SolvaneVPN\\kavo.exe", "C:\\PROGRAM FILES\\SolvaneVPN", true},
      {"C:\\Program Files\\SolvaneVPN\\bin\\kavo.exe", "C:\\Program Files\\SolvaneVPN\\", true},
      {"C:\\Program Files\\SolvaneVPN", "C:\\Program Files\\SolvaneVPN", false},
      {"C:\\Program Files\\SolvaneVPN2\\kavo.exe", "C:\\Program Files\\SolvaneVPN", false},
      {"C:\\Program Files\\SolvaneVPN\\..\\kavo.exe", "C:\\Program Files\\SolvaneVPN", false},
      {"C:\\Programas\\ÑANDÚ\\kavo.exe", "C:\\Programas\\ñandú", kWindows},
  };
  for (const auto& c : cases) EXPECT_EQ(insideFolder(c.path, c.dir), c.inside) << c.path << " | " << c.dir;
}

TEST(UninstallValues, WritesTheEntryInOrderWithTheSizeInKibibytes) {
  const std::string exe = "C:\\Program Files\\SolvaneVPN\\kavo.exe";
  const auto values = uninstallValues(exe, "C:\\Program Files\\SolvaneVPN", 3'000'000);
  EXPECT_EQ(values,
            (std::vector<registryValue>{
                {"DisplayName", std::string("Solvane VPN")},
                {"DisplayVersion", std::string("0.5.2")},
                {"Publisher", std::string("Solvane Informática")},
                {"DisplayIcon", exe},
                {"InstallLocation", std::string("C:\\Program Files\\SolvaneVPN")},
                {"UninstallString", std::string("\"C:\\Program Files\\SolvaneVPN\\kavo.exe\" uninstall")},
                {"QuietUninstallString", registryValue::removed{}},
                {"NoModify", uint32_t{1}},
                {"NoRepair", uint32_t{1}},
                {"EstimatedSize", uint32_t{2929}},
            }));
  struct Case {
    std::optional<uintmax_t> bytes;
    uint32_t kib;
  } sizes[] = {{1023, 0}, {1024, 1}, {2047, 1}, {std::nullopt, 0}};
  for (const auto& c : sizes)
    EXPECT_EQ(uninstallValues(exe, "d", c.bytes).back().data, (registryValue{"", c.kib}.data));
}

TEST(ShortcutsScript, SavesThreeShortcutsWithEveryInsertedTextQuoted) {
  const std::string script = shortcutsScript("C:\\Program Files\\O'Brien\\kavo.exe", "C:\\Menú\\Solvane VPN");
  const std::string sep(1, os::joinPath("a", "b")[1]);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = script.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(script.substr(start, end - start));
  ASSERT_TRUE(script.ends_with("\n"));
  ASSERT_EQ(lines.size(), 4u) << script;
  EXPECT_EQ(lines[0], "$w = New-Object -ComObject WScript.Shell");
  EXPECT_EQ(lines[1], "$s = $w.CreateShortcut('C:\\Menú\\Solvane VPN" + sep +
                          "Solvane VPN.lnk'); $s.TargetPath = 'C:\\Program Files\\O''Brien\\kavo.exe'; "
                          "$s.Arguments = 'viewer'; $s.WorkingDirectory = 'C:\\Program Files\\O''Brien'; "
                          "$s.IconLocation = 'C:\\Program Files\\O''Brien\\kavo.exe,0'; "
                          "$s.Description = 'Ver los equipos de la red'; $s.Save()");
  EXPECT_THAT(lines[2], HasSubstr("Solvane VPN - Cambiar contraseña.lnk'); "));
  EXPECT_THAT(lines[2], HasSubstr("$s.Arguments = 'set-password'; "));
  EXPECT_THAT(lines[2], HasSubstr("$s.Description = 'Cambiar la contraseña del visor'; "));
  EXPECT_THAT(lines[3], HasSubstr("Desinstalar Solvane VPN.lnk'); "));
  EXPECT_THAT(lines[3], HasSubstr("$s.Arguments = 'uninstall'; $s.WorkingDirectory"));
}

TEST(FirewallRule, NamesTheProgramForInboundUdp) {
  EXPECT_EQ(
      firewallAddArgs("C:\\Program Files\\SolvaneVPN\\kavo.exe"),
      (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Solvane VPN (programa)",
                                "dir=in", "action=allow", "program=C:\\Program Files\\SolvaneVPN\\kavo.exe",
                                "protocol=udp", "profile=any", "enable=yes"}));
}

TEST(CopyFile, RetriesAHeldDestinationTwentyTimes) {
  testing::TempDir dir;
  const std::string src = dir.file("src"), dst = dir.file("dst");
  ASSERT_TRUE(os::replaceFile(src, "contenido"));
  struct Case {
    int failures;
    bool copied;
  } cases[] = {{0, true}, {19, true}, {20, false}};
  for (const auto& c : cases) {
    int writes = 0, pauses = 0;
    std::string written;
    auto r = copyFileWith(
        src, dst,
        [&](const std::string&, const std::string& content) -> Result<void> {
          if (++writes <= c.failures) return errorf("en uso {}", writes);
          written = content;
          return ok();
        },
        [&] { pauses++; });
    EXPECT_EQ(writes, std::min(c.failures + 1, 20)) << c.failures;
    EXPECT_EQ(pauses, c.failures) << c.failures;
    if (c.copied) {
      EXPECT_TRUE(r) << c.failures;
      EXPECT_EQ(written, "contenido");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "en uso 20");
    }
  }
  int writes = 0;
  EXPECT_FALSE(copyFileWith(
      dir.file("missing"), dst,
      [&](const std::string&, const std::string&) {
        writes++;
        return ok();
      },
      [] {}));
  EXPECT_EQ(writes, 0) << "an unreadable source is not retried";

  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(os::readFile(dst).value_or(""), "contenido");
}

// A fresh machine with the service still registered and running from an earlier version.
struct InstallFixture {
  FakeSystem sys;
  Console console;
  std::vector<std::string> logLines;

  InstallFixture() {
    sys.manager.svc.state = kStateRunning;
    log::toSink([this](std::string_view line) { logLines.emplace_back(line); });
    log::setTimePrefix(false);
  }
  ~InstallFixture() {
    log::setTimePrefix(true);
    log::toConsole();
  }
  std::string exe() { return sys.places().exe; }
  std::vector<std::string> stepsAfterRegistration() {
    return {"register " + exe(),
            "netsh advfirewall firewall delete rule name=Solvane VPN (programa)",
            "netsh advfirewall firewall add rule name=Solvane VPN (programa) dir=in action=allow program=" +
                exe() + " protocol=udp profile=any enable=yes",
            "powershell",
            "uninstall entry",
            "start service"};
  }
};

TEST(DoInstall, RunsEveryStepInOrderAndAsksForTheMissingPassword) {
  InstallFixture f;
  f.sys.dialogAnswers = {Answer("secreta1")};
  ASSERT_TRUE(doInstall(f.console.cli, f.sys, false));

  std::vector<std::string> want = {"stop service", "protect " + f.sys.stateDir(),
                                   "new password dialog: Crea la contraseña del visor"};
  for (auto& s : f.stepsAfterRegistration()) want.push_back(s);
  EXPECT_EQ(f.sys.events, want);
  EXPECT_EQ(os::readFile(f.exe()).value_or(""), "MZ program");
  EXPECT_EQ(os::readFile(os::joinPath(f.sys.places().programDir, "wintun.dll")).value_or(""), "MZ wintun");
  EXPECT_TRUE(client::CheckPanelPasswordOffline(f.sys.stateDir(), "secreta1"));
  EXPECT_TRUE(client::HasPanelPassword(f.sys.stateDir()));
  EXPECT_EQ(f.sys.manager.svc.state, kStateRunning);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(f.sys.places().startMenuDir)));
  EXPECT_TRUE(f.console.boxes.empty());
}

TEST(DoInstall, FromTheProgramFolderItselfCopiesNothing) {
  InstallFixture f;
  // The same folder in other letter case counts as the program folder.
  std::string upper = f.sys.places().programDir;
  const size_t cut = upper.rfind("SolvaneVPN");
  upper.replace(cut, 10, "SOLVANEVPN");
  f.sys.placeExecutable(os::joinPath(upper, "kavo.exe"), true);
  f.sys.manager.exists = false;
  f.sys.manager.svc.state = kStateStopped;
  ASSERT_TRUE(doInstall(f.console.cli, f.sys, true));
  std::vector<std::string> want = {"protect " + f.sys.stateDir()};
  for (auto& s : f.stepsAfterRegistration()) want.push_back(s);
  EXPECT_EQ(f.sys.events, want);
#ifndef _WIN32
  // Here the two spellings are two folders, so a copy would show.
  EXPECT_FALSE(std::filesystem::exists(f.exe())) << "nothing was copied";
#endif
}

TEST(DoInstall, StopsAtTheFirstStepThatMustSucceed) {
  struct Case {
    const char* name;
    std::function<void(InstallFixture&)> setup;
    std::string want;       // the error's message
    std::string lastEvent;  // how the last recorded step begins; empty: nothing was done
  } cases[] = {
      {"no wintun.dll beside the program",
       [](InstallFixture& f) { f.sys.placeExecutable(f.sys.root.file("bare/kavo.exe"), false); },
       "falta wintun.dll junto a kavo.exe.\n\nDescárgalo de https://www.wintun.net/ (carpeta bin\\amd64 del "
       "zip) y "
       "ponlo en la misma carpeta que kavo.exe",
       ""},
      {"dialog fails",
       [](InstallFixture& f) {
         f.sys.dialogAnswers = {Error("no se pudo mostrar la ventana de contraseña: x")};
       },
       "no se pudo mostrar la ventana de contraseña: x", "new password dialog"},
      {"registration fails",
       [](InstallFixture& f) {
         f.sys.dialogAnswers = {Answer("secreta1")};
         f.sys.manager.svc.registerResult = Error("creando el servicio: acceso denegado");
       },
       "creando el servicio: acceso denegado", "register"},
      {"service never runs",
       [](InstallFixture& f) {
         f.sys.dialogAnswers = {Answer("secreta1")};
         f.sys.manager.svc.startTo = kStateStopped;
       },
       "el servicio no respondió a tiempo (estado 1)", "start service"},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    c.setup(f);
    auto r = doInstall(f.console.cli, f.sys, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    if (c.lastEvent.empty()) {
      EXPECT_TRUE(f.sys.events.empty()) << c.name << ": nothing may change";
    } else {
      ASSERT_FALSE(f.sys.events.empty()) << c.name;
      EXPECT_THAT(f.sys.events.back(), ::testing::StartsWith(c.lastEvent)) << c.name;
    }
  }
}

TEST(DoInstall, CancelledPasswordAndFailedExtrasDoNotStopIt) {
  InstallFixture f;
  f.sys.dialogAnswers = {Answer()};
  f.sys.powershellResult = Error("powershell.exe no está");
  f.sys.registryResult = Error("acceso denegado");
  ASSERT_TRUE(doInstall(f.console.cli, f.sys, false));
  EXPECT_EQ(
      f.console.boxes,
      (std::vector<testing::Box>{
          {"Sin contraseña no se podrá abrir el visor.\n\nPodrás crearla después con «Solvane VPN - Cambiar "
           "contraseña» en el menú Inicio.",
           0x40}}));
  EXPECT_EQ(f.logLines, (std::vector<std::string>{"accesos directos: powershell.exe no está\n",
                                                  "registro de desinstalación: acceso denegado\n"}));
  EXPECT_FALSE(client::HasPanelPassword(f.sys.stateDir()));
  EXPECT_EQ(f.sys.events.back(), "start service");
}

TEST(InstallAction, APasswordFileIsStoredFirstAndSkipsTheDialog) {
  const std::string done =
      "Solvane VPN se ha instalado como servicio.\n\nAbre «Solvane VPN» desde el menú Inicio para unirte a "
      "una red "
      "con su nombre y contraseña.";
  struct Case {
    installOptions o;
    bool finalMessage;
  } cases[] = {
      {{false, "FILE", false}, true},
      {{true, "FILE", false}, false},
      {{false, "FILE", true}, false},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    installOptions o = c.o;
    o.passwordFile = f.sys.root.file("clave.txt");
    ASSERT_TRUE(os::replaceFile(o.passwordFile, "secreta1\r\n"));
    std::istringstream in;
    ASSERT_TRUE(installAction(f.console.cli, f.sys, o, in));
    EXPECT_TRUE(client::CheckPanelPasswordOffline(f.sys.stateDir(), "secreta1"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(o.passwordFile)));
    for (const auto& e : f.sys.events) EXPECT_THAT(e, ::testing::Not(HasSubstr("dialog")));
    EXPECT_EQ(f.console.boxes.size(), c.finalMessage ? 1u : 0u);
    if (c.finalMessage) {
      EXPECT_EQ(f.console.boxes[0], (testing::Box{done, 0x40}));
    }
  }

  // From standard input, as a script pipes it in.
  InstallFixture piped;
  std::istringstream in("desde-la-entrada\n");
  ASSERT_TRUE(installAction(piped.console.cli, piped.sys, {true, "", false, true}, in));
  EXPECT_TRUE(client::CheckPanelPasswordOffline(piped.sys.stateDir(), "desde-la-entrada"));
  for (const auto& e : piped.sys.events) EXPECT_THAT(e, ::testing::Not(HasSubstr("dialog")));

  std::istringstream none;
  InstallFixture quiet;
  ASSERT_TRUE(installAction(quiet.console.cli, quiet.sys, {true, "", false}, none));
  EXPECT_FALSE(client::HasPanelPassword(quiet.sys.stateDir())) << "-quiet leaves a missing password missing";
  EXPECT_TRUE(quiet.console.boxes.empty());

  InstallFixture missing;
  auto r = installAction(missing.console.cli, missing.sys, {false, missing.sys.root.file("nada.txt"), false},
                         none);
  EXPECT_FALSE(r);
  EXPECT_TRUE(missing.sys.events.empty()) << "a password file error comes before anything changes";
}

// -server goes, normalised, onto the service's command line; one that does not normalise stops the
// installation before anything changes. Without it an update keeps the running node's own.
TEST(InstallAction, TheServerBecomesTheServicesOption) {
  struct Case {
    const char* given;
    std::string running;                // the running node's default server; "": none answers
    std::optional<std::string> option;  // what follows the program at registration; none: refused
  } cases[] = {
      {"", "", ""},
      {" vpn.example.org/ ", "", " -server https://vpn.example.org"},
      {"", "https://vpn.example.org", " -server https://vpn.example.org"},
      {"", client::kBuiltInServer, ""},
      {"otro.example.org", "https://vpn.example.org", " -server https://otro.example.org"},
      {"ftp://vpn.example.org", "", std::nullopt},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    f.sys.runningServer = c.running;
    installOptions o{.quiet = true, .server = c.given};
    std::istringstream none;
    auto r = installAction(f.console.cli, f.sys, o, none);
    if (!c.option) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().message(), "servidor por defecto: dirección de servidor no válida");
      EXPECT_TRUE(f.sys.events.empty()) << c.given;
      continue;
    }
    ASSERT_TRUE(r) << c.given << ": " << r.error().message();
    EXPECT_THAT(f.sys.events, ::testing::Contains("register " + f.exe() + *c.option)) << c.given;
  }
}

}  // namespace
}  // namespace kavo::cmd
