#include "cmd/kavo/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <iterator>

#include "base/log.h"
#include "base/platform.h"
#include "client/config.h"
#include "cmd/kavo/default_launch.h"
#include "cmd/kavo/install.h"
#include "cmd/kavo/local.h"
#include "cmd/kavo/run.h"
#include "cmd/kavo/service.h"
#include "cmd/kavo/setpassword.h"
#include "cmd/kavo/systemd.h"
#include "net/certverify.h"
#include "os/console.h"
#include "os/elevation.h"
#include "os/service.h"
#include "os/supervisor.h"

namespace kavo::cmd {

namespace {

constexpr std::string_view kDefaultUi = "127.0.0.1:7781";
constexpr std::string_view kDefaultIfName = "SolvaneVPN";

Result<void> cmdUsage(Cli& cli, std::span<const std::string>) {
  usage(cli);
  return ok();
}

Result<void> cmdVersion(Cli& cli, std::span<const std::string>) {
  cli.out << versionLine() << std::flush;
  return ok();
}

// Linux installs the systemd unit.
constexpr Handler kInstall = kWindows ? cmdInstall : cmdInstallSystemd;
constexpr Handler kUninstall = kWindows ? cmdUninstall : cmdUninstallSystemd;

// One row per command word; a command joins the program by adding its row, and the usage text
// lists it from there.
// clang-format off
constexpr Command kCommands[] = {
    {"",          cmdDefault},
    {"-h",        cmdUsage},
    {"--help",    cmdUsage},
    {"-version",  cmdVersion},
    {"--version", cmdVersion},
    {"install",      kInstall,       "install",      "instala el servicio"},
    {"uninstall",    kUninstall,     "uninstall",    "desinstala (pide la contraseña del visor)"},
    {"viewer",       cmdViewer,      "viewer",       "abre el visor"},
    {"set-password", cmdSetPassword, "set-password", "crea o cambia la contraseña del visor"},
    {"start",        cmdStart,       "start | stop", "arranca o detiene el servicio"},
    {"stop",         cmdStop},
    {"status",       cmdStatus,      "status",       "muestra los equipos de la red"},
    {"metrics",      cmdMetrics,     "metrics",      "muestra las métricas (formato Prometheus)"},
    {"join",         cmdJoin,        "join -network \"Mi red\" [-password-file FICHERO] [-create] [-name EQUIPO]"},
    {"leave",        cmdLeave,       "leave",        "sale de la red"},
    {"run",          cmdRun,         "run [...]",    "modo consola sin servicio (pruebas)"},
    {"service",      cmdService,     "service [...]", "el servicio en primer plano (hasta Ctrl+C)"},
    {"version",      cmdVersion,     "version",      "muestra la versión"},
    {"help",         cmdUsage,       "help",         "muestra esta ayuda"},
};
// clang-format on

// The width of the synopsis column, so that the summaries start one column after it.
constexpr size_t kSynopsisWidth = 16;

// The first argument names a command when it is one of the help and version spellings or does
// not look like an option. A command line that starts with an option is the run command's.
bool isCommandWord(const std::string& arg) {
  return arg == "-h" || arg == "--help" || arg == "-version" || arg == "--version" || !arg.starts_with("-");
}

const Command* findCommand(std::span<const Command> table, std::string_view word) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
  return it == table.end() ? nullptr : &*it;
}

// The service manager starts the command line it was given at installation: the word "service"
// and its options (the default server). Anything else runs with the defaults.
int runAsService(const std::vector<std::string>& args) {
  opts o = defaultOpts();
  if (!args.empty() && args.front() == "service") {
    auto parsed =
        parseServiceFlags(args.size() > 1 ? std::span(args).subspan(1) : std::span<const std::string>{});
    if (!parsed) {
      log::printf("{}", parsed.error());
      return 2;
    }
    o = *parsed;
  }
  if (auto r = runService(o); !r) {
    log::printf("{}", r.error());
    return 1;
  }
  return 0;
}

}  // namespace

void commonFlags(FlagSet& fs, opts& o) {
  fs.stringVar(o.state, "state", client::DefaultStateDir(), "carpeta de configuración");
  fs.stringVar(o.ui, "ui", std::string(kDefaultUi), "dirección del visor local");
  fs.stringVar(o.ifName, "if", std::string(kDefaultIfName), "nombre de la interfaz virtual");
  fs.uintVar(o.port, "port", 0, "puerto UDP local (0 = automático)");
}

void serverFlag(FlagSet& fs, opts& o) {
  fs.stringVar(o.server, "server", KAVO_DEFAULT_SERVER,
               "servidor de coordinación de las altas que no indican otro (kavo join, el visor)");
}

void joinFlags(FlagSet& fs, joinOpts& j, networkPasswordSource& src, std::string_view note) {
  const std::string end(note);
  fs.stringVar(j.network, "network", "", "nombre de la red" + end);
  fs.stringVar(j.password, "password", "",
               "contraseña de la red" + end + "; otros usuarios la ven con ps: mejor -password-file");
  fs.stringVar(src.file, "password-file", "", "fichero con la contraseña de la red" + end);
  fs.boolVar(src.fromStdin, "password-stdin", false,
             "leer la contraseña de la red de la entrada estándar" + end);
  fs.boolVar(j.create, "create", false, "crear la red");
  fs.stringVar(j.name, "name", "", "nombre de este equipo");
}

Result<void> parseFlags(Cli& cli, FlagSet& fs, std::span<const std::string> args) {
  fs.setOutput(cli.err);
  return fs.parseOrExit(args);
}

Result<opts> parseCommonFlags(Cli& cli, std::string name, std::span<const std::string> args) {
  FlagSet fs(std::move(name));
  opts o;
  commonFlags(fs, o);
  if (auto r = parseFlags(cli, fs, args); !r) return r.error();
  return o;
}

opts defaultOpts() {
  return {client::DefaultStateDir(), std::string(kDefaultUi), std::string(kDefaultIfName), 0};
}

Cli Cli::process() {
  SecretPrompt ask;
  if (kWindows || os::stdinIsTerminal()) ask = promptSecret;
  return Cli{std::cout, std::cerr, os::msgBox, os::msgBoxIsConsoleLine(), &std::cin, std::move(ask)};
}

std::span<const Command> commands() {
  return kCommands;
}

std::string versionLine() {
  return std::string(KAVO_PRODUCT) + " " + KAVO_VERSION + "\n";
}

std::string usageText(std::span<const Command> table) {
  std::string text = versionLine() + "\n";
  for (const Command& c : table) {
    if (c.synopsis.empty()) continue;
    if (c.summary.empty()) {
      fmt::format_to(std::back_inserter(text), "  kavo {}\n", c.synopsis);
    } else {
      fmt::format_to(std::back_inserter(text), "  kavo {:<{}} {}\n", c.synopsis, kSynopsisWidth, c.summary);
    }
  }
  return text;
}

void usage(Cli& cli) {
  cli.out << usageText() << std::flush;
}

int fail(Cli& cli, const Error& err) {
  if (errorIs(err, os::errSilentExit)) return 1;
  log::printf("error: {}", err);
  if (!cli.msgBoxIsConsoleLine) cli.msgBox(err.message(), os::kBoxError);
  return 1;
}

int dispatch(Cli& cli, std::vector<std::string> args, std::span<const Command> table) {
  // macOS-style launchers add a process serial number; it is never ours to read.
  if (!args.empty() && args.front().starts_with("-psn_")) args.erase(args.begin());

  std::string word;
  std::span<const std::string> rest(args);
  if (!args.empty()) {
    if (isCommandWord(args.front())) {
      word = args.front();
      rest = rest.subspan(1);
    } else {
      word = "run";
    }
  }

  Result<void> outcome = ok();
  if (const Command* command = findCommand(table, word)) {
    outcome = command->handler(cli, rest);
  } else {
    usage(cli);
    outcome = errorf("orden desconocida: {}", word);
  }
  if (outcome) return 0;
  if (auto code = requestedExit(outcome.error())) return *code;
  return fail(cli, outcome.error());
}

void checkBuiltInRoots() {
  (void)net::fallbackRootsOrDie();
}

int runMain(int argc, char** argv, const std::function<void()>& checkRoots) {
  os::platformInit();
  log::setTimePrefix(!os::stderrIsJournal());
  checkRoots();
  if (auto service = os::isWindowsService(); service && *service)
    return runAsService(os::processArgs(argc, argv));
  Cli cli = Cli::process();
  return dispatch(cli, os::processArgs(argc, argv));
}

}  // namespace kavo::cmd
