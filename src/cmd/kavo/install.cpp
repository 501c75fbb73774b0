#include "cmd/kavo/install.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "client/config.h"
#include "client/engine.h"
#include "client/panel_password.h"
#include "cmd/kavo/install_platform.h"
#include "cmd/kavo/local.h"
#include "os/console.h"
#include "os/elevation.h"
#include "os/files.h"
#include "os/shell.h"
#include "os/statedir.h"
#include "os/winquote.h"
#include "proto/normserver.h"

namespace kavo::cmd {
namespace {

constexpr int kCopyAttempts = 20;
constexpr std::chrono::milliseconds kCopyPause{500};
constexpr const char* kUninstallKeyPublisher = "Solvane Informática";
constexpr const char* kDesktopShortcut = "Solvane VPN.lnk";

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string orFallback(std::string value, const char* fallback) {
  return value.empty() ? fallback : value;
}

// The leading decimal number of a version part; 0 when it has none.
uint64_t leadingNumber(std::string_view part) {
  uint64_t n = 0;
  std::from_chars(part.data(), part.data() + part.size(), n);
  return n;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<void> writeWholeFile(const std::string& dst, const std::string& content) {
  {
    std::ofstream out(fsPath(dst), std::ios::binary | std::ios::trunc);
    if (!out) return errorf("no se puede escribir {}: {}", dst, std::strerror(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return errorf("no se puede escribir {}: {}", dst, std::strerror(errno));
  }
  std::error_code ignored;
  using std::filesystem::perms;
  std::filesystem::permissions(
      fsPath(dst),
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
      ignored);
  return ok();
}

// The folder of a Windows or Linux path: everything before its last separator.
std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(fsPath(path), ec);
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(fsPath(path), ignored);
}

Result<void> createShortcuts(installSystem& sys, const installPlaces& places) {
  (void)os::makeDirs(places.startMenuDir);
  removeFile(os::joinPath(places.publicDesktop, kDesktopShortcut));
  auto run = sys.powershell(shortcutsScript(places.exe, places.startMenuDir));
  if (!run) return run.error();
  return ok();
}

Result<void> writeUninstallEntry(installSystem& sys, const installPlaces& places) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(fsPath(places.exe), ec);
  return sys.writeUninstallKey(
      uninstallValues(places.exe, places.programDir, ec ? std::nullopt : std::optional<uintmax_t>(size)));
}

// The machine itself.
class machineInstall final : public installSystem {
 public:
  Result<std::string> executablePath() override { return platform::executablePath(); }
  std::string env(const char* name) override { return platform::env(name); }
  std::string stateDir() override { return client::DefaultStateDir(); }
  serviceManager& services() override { return systemServices(); }
  Clock& clock() override { return systemClock(); }
  os::ShellRunner& tools() override { return runner_; }
  Result<std::string> powershell(std::string_view script) override { return os::powershell(script); }
  void protectStateDir(const std::string& dir) override { os::protectStateDir(dir, runner_); }
  Result<Answer> promptPassword(const std::string& heading, const std::string& text) override {
    return cmd::promptPassword(heading, text);
  }
  Result<Answer> promptSecret(const std::string& heading, const std::string& text) override {
    return cmd::promptSecret(heading, text);
  }
  Result<void> writeUninstallKey(const std::vector<registryValue>& values) override {
    return platform::writeUninstallKey(values);
  }
  void deleteUninstallKey() override { platform::deleteUninstallKey(); }
  Result<std::string> runningDefaultServer() override { return nodeDefaultServer(defaultOpts()); }
  Result<void> startDetachedCmd(const std::string& commandLine) override {
    return platform::startDetachedCmd(commandLine);
  }

 private:
  os::SystemShellRunner runner_;
};

}  // namespace

installSystem& systemInstall() {
  static machineInstall machine;
  return machine;
}

Result<Answer> promptViewerPassword(installSystem& sys) {
  return sys.promptPassword(
      "Crea la contraseña del visor",
      "Protege la lista de equipos de la red en este ordenador. Se pedirá al abrir Solvane VPN.");
}

Result<void> askViewerPassword(Cli& cli, installSystem& sys, std::string_view declined) {
  const std::string stateDir = sys.stateDir();
  if (client::HasPanelPassword(stateDir)) return ok();
  auto answer = promptViewerPassword(sys);
  if (!answer) return answer.error();
  if (*answer) return client::SetPanelPasswordOffline(stateDir, **answer);
  cli.msgBox(declined, os::kBoxInfo);
  return ok();
}

installPlaces placesFrom(const std::function<std::string(const char*)>& env) {
  const std::string programFiles = orFallback(env("ProgramFiles"), "C:\\Program Files");
  const std::string programData = orFallback(env("ProgramData"), "C:\\ProgramData");
  const std::string publicDir = orFallback(env("PUBLIC"), "C:\\Users\\Public");
  installPlaces p;
  p.programDir = os::joinPath(programFiles, "SolvaneVPN");
  p.exe = os::joinPath(p.programDir, "kavo.exe");
  p.startMenuDir = programData;
  for (const char* part : {"Microsoft", "Windows", "Start Menu", "Programs", "Solvane VPN"})
    p.startMenuDir = os::joinPath(p.startMenuDir, part);
  p.publicDesktop = os::joinPath(publicDir, "Desktop");
  return p;
}

namespace {
installPlaces systemPlaces() {
  return placesFrom([](const char* name) { return systemInstall().env(name); });
}
}  // namespace

std::string startMenuDir() {
  return systemPlaces().startMenuDir;
}
std::string publicDesktop() {
  return systemPlaces().publicDesktop;
}

bool newerVersion(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    const uint64_t na = i < pa.size() ? leadingNumber(pa[i]) : 0;
    const uint64_t nb = i < pb.size() ? leadingNumber(pb[i]) : 0;
    if (na != nb) return na > nb;
  }
  return false;
}

namespace {

// The parts of `path` with "." and ".." resolved; an absolute path begins with the part "/".
std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path) {
    if (c == '\\' || c == '/') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) parts.insert(parts.begin(), "/");
  return parts;
}

// Whether the first `n` parts of `a` and `b` name the same folders.
bool samePrefix(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!os::sameFileName(a[i], b[i])) return false;
  return true;
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) {
  const auto pa = pathParts(a), pb = pathParts(b);
  return pa.size() == pb.size() && samePrefix(pa, pb, pa.size());
}

bool insideFolder(std::string_view path, std::string_view dir) {
  const auto inner = pathParts(path), outer = pathParts(dir);
  return inner.size() > outer.size() && samePrefix(inner, outer, outer.size());
}

std::vector<registryValue> uninstallValues(const std::string& exe, const std::string& dir,
                                           std::optional<uintmax_t> exeSize) {
  return {
      {"DisplayName", std::string(KAVO_PRODUCT)},
      {"DisplayVersion", std::string(KAVO_VERSION)},
      {"Publisher", std::string(kUninstallKeyPublisher)},
      {"DisplayIcon", exe},
      {"InstallLocation", dir},
      {"UninstallString", os::quoteWindowsArg(exe) + " uninstall"},
      {"QuietUninstallString", registryValue::removed{}},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
      {"EstimatedSize", static_cast<uint32_t>(exeSize ? *exeSize / 1024 : 0)},
  };
}

std::string shortcutsScript(const std::string& exe, const std::string& menuDir) {
  struct shortcut {
    const char* file;
    const char* args;
    const char* description;
  };
  static constexpr shortcut shortcuts[] = {
      {"Solvane VPN.lnk", "viewer", "Ver los equipos de la red"},
      {"Solvane VPN - Cambiar contraseña.lnk", "set-password", "Cambiar la contraseña del visor"},
      {"Desinstalar Solvane VPN.lnk", "uninstall", "Desinstalar Solvane VPN"},
  };
  const std::string folder = folderOf(exe);
  std::string script = "$w = New-Object -ComObject WScript.Shell\n";
  for (const auto& s : shortcuts) {
    script += "$s = $w.CreateShortcut(" + psLiteral(os::joinPath(menuDir, s.file)) +
              "); $s.TargetPath = " + psLiteral(exe) + "; $s.Arguments = " + psLiteral(s.args) +
              "; $s.WorkingDirectory = " + psLiteral(folder) +
              "; $s.IconLocation = " + psLiteral(exe + ",0") +
              "; $s.Description = " + psLiteral(s.description) + "; $s.Save()\n";
  }
  return script;
}

std::vector<std::string> firewallDeleteArgs(std::string_view rule) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule)};
}

std::vector<std::string> firewallAddArgs(const std::string& exe) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(kProgramRule),
          "dir=in",
          "action=allow",
          "program=" + exe,
          "protocol=udp",
          "profile=any",
          "enable=yes"};
}

Result<void> copyFileWith(const std::string& src, const std::string& dst, const fileWriter& write,
                          const std::function<void()>& pause) {
  auto content = os::readFile(src);
  if (!content) return content.error();
  Result<void> last = ok();
  for (int attempt = 1; attempt <= kCopyAttempts; attempt++) {
    last = write(dst, *content);
    if (last) return ok();
    pause();
  }
  return last;
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  return copyFileWith(src, dst, writeWholeFile, [] { std::this_thread::sleep_for(kCopyPause); });
}

Result<std::string> serviceServer(installSystem& sys, const std::string& given) {
  if (trim(given).empty()) {
    auto running = sys.runningDefaultServer();
    if (running && *running != client::kBuiltInServer) return *running;
    return std::string();
  }
  auto server = proto::normServer(given);
  if (!server) return errorf("servidor por defecto: {}", server.error());
  return server;
}

Result<void> doInstall(Cli& cli, installSystem& sys, bool skip, const std::string& server) {
  auto running = sys.executablePath();
  if (!running) return running.error();
  const std::string runningDir = folderOf(*running);
  const installPlaces places = placesFrom([&](const char* name) { return sys.env(name); });
  // A program started through a short (8.3) or \\?\ path is still the installed one: copying it
  // would write the running program onto itself.
  const bool needCopy = !samePath(os::longPath(runningDir), os::longPath(places.programDir));

  const std::string wintun = os::joinPath(runningDir, "wintun.dll");
  if (!fileExists(wintun))
    return Error(
        "falta wintun.dll junto a kavo.exe.\n\nDescárgalo de https://www.wintun.net/ (carpeta bin\\amd64 del "
        "zip) y ponlo en la misma carpeta que kavo.exe");

  serviceManager& services = sys.services();
  if (services.installed())
    (void)withService(services, [&](serviceHandle& svc) { return stopStep(svc, sys.clock()); });

  if (needCopy) {
    if (auto r = os::makeDirs(places.programDir); !r) return r;
    if (auto r = copyFile(*running, places.exe); !r) return errorf("copiando kavo.exe: {}", r.error());
    if (auto r = copyFile(wintun, os::joinPath(places.programDir, "wintun.dll")); !r)
      return errorf("copiando wintun.dll: {}", r.error());
  }
  sys.protectStateDir(sys.stateDir());
  if (!skip) {
    if (auto r = askViewerPassword(cli, sys); !r) return r;
  }
  if (auto r = services.registerService(places.exe, server); !r) return r;

  (void)sys.tools().run("netsh", firewallDeleteArgs(kProgramRule));
  (void)sys.tools().run("netsh", firewallAddArgs(places.exe));
  if (auto r = createShortcuts(sys, places); !r) log::printf("accesos directos: {}", r.error());
  if (auto r = writeUninstallEntry(sys, places); !r) log::printf("registro de desinstalación: {}", r.error());
  return withService(services, [&](serviceHandle& svc) { return startStep(svc, sys.clock()); });
}

Result<void> installAction(Cli& cli, installSystem& sys, const installOptions& o, std::istream& in) {
  auto server = serviceServer(sys, o.server);
  if (!server) return server.error();
  bool skip = o.quiet;
  auto password = givenPassword({o.passwordFile, o.passwordStdin}, in);
  if (!password) return password.error();
  if (*password) {
    if (auto r = client::SetPanelPasswordOffline(sys.stateDir(), **password); !r) return r;
    skip = true;
  }
  if (auto r = doInstall(cli, sys, skip, *server); !r) return r;
  if (!o.fromSetup && !o.quiet)
    cli.msgBox(
        "Solvane VPN se ha instalado como servicio.\n\nAbre «Solvane VPN» desde el menú Inicio para unirte a "
        "una red con su nombre y contraseña.",
        os::kBoxInfo);
  return ok();
}

void installFlags(FlagSet& fs, installOptions& o) {
  fs.boolVar(o.quiet, "quiet", false, "sin mensajes ni preguntas");
  fs.stringVar(o.passwordFile, "password-file", "",
               "fichero con la contraseña del visor (se borra al leerlo)");
  fs.boolVar(o.fromSetup, "from-setup", false, "lanzado por el asistente de instalación (sin mensaje final)");
  fs.boolVar(o.passwordStdin, "password-stdin", false, "leer la contraseña del visor de la entrada estándar");
  fs.stringVar(o.server, "server", "",
               "servidor de coordinación de las altas que no indican otro (por defecto, el del servicio en "
               "marcha o el del programa)");
}

Result<void> cmdInstall(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("install");
  installOptions o;
  installFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  // An elevated copy would not see this process's standard input.
  if (o.passwordStdin && !os::isElevated()) return Error(kStdinNeedsElevation);
  return os::elevatedOr(
      "install", std::vector<std::string>(args.begin(), args.end()),
      [&](const std::vector<std::string>&) { return installAction(cli, systemInstall(), o, std::cin); });
}

}  // namespace kavo::cmd
