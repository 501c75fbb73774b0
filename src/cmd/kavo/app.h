#pragma once
// The entry point: start-up, the command table, the usage text, the version line and the way a
// failed command ends the process.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "client/join_body.h"
#include "os/elevation.h"

namespace kavo::cmd {

// Ends the process with exit code 1 and reports nothing (see fail); the elevation helper returns
// it when an elevated copy of the process has already run the command and failed.
using os::errSilentExit;

// The options that run, service and the local control commands share.
struct opts {
  std::string state;   // state directory: config.json, admin.key and, as a service, the log
  std::string ui;      // host and port of the local viewer
  std::string ifName;  // requested name of the virtual network interface
  uint64_t port = 0;   // local UDP port of the WireGuard device; 0 lets the system choose
  // run and service only (serverFlag): the server of every join that names none; empty: the
  // build's.
  std::string server;
};

// A network to join, as `join` sends it to the running node and `run` joins at start.
using joinOpts = client::JoinBody;

// A secret asked for under a heading and a text; none when the user cancelled.
using SecretPrompt =
    std::function<Result<std::optional<std::string>>(const std::string& heading, const std::string& text)>;

// What a command talks to the user through. The process's own uses standard input, output and
// error, the real message box and the terminal; tests put string streams and recording functions
// in their place.
struct Cli {
  std::ostream& out;
  std::ostream& err;
  std::function<int(std::string_view text, uint32_t type)> msgBox;
  // Whether a message box is only one more line beside the log (so an error logged by fail is
  // not shown twice).
  bool msgBoxIsConsoleLine = false;
  std::istream* in = nullptr;  // standard input; none: nothing to read
  // Asks for a secret without showing it: on Linux on the terminal, only when standard input is
  // one; on Windows in a dialog. Empty: nobody to ask.
  SecretPrompt askSecret;

  static Cli process();
};

// Registers -state, -ui, -if and -port on `fs`, bound to the fields of `o` (which must outlive
// parsing), and gives the fields their defaults.
void commonFlags(FlagSet& fs, opts& o);

// Registers -server on `fs` for run and service, bound to o.server: the server of every join that
// names none.
void serverFlag(FlagSet& fs, opts& o);

// Where the network password comes from besides -password: a file (kept) or standard input.
struct networkPasswordSource {
  std::string file;
  bool fromStdin = false;
};

// Registers -network, -password, -password-file, -password-stdin, -create and -name on `fs`, bound
// to the fields of `j` and `src`; `note` ends the help of -network and of the password options.
void joinFlags(FlagSet& fs, joinOpts& j, networkPasswordSource& src, std::string_view note = "");

// Fills in j.password: kept when -password gave it, else the first line of src.file (which stays),
// one line of cli.in, or, with none of them, the answer to cli.askSecret. More than one source,
// nobody to ask, or an empty password is an error ("falta la contraseña de la red…").
Result<void> readNetworkPassword(Cli& cli, joinOpts& j, const networkPasswordSource& src);

// Parses a command's options the command-line way, writing to cli.err: a bad option prints the
// error and the option list and asks to end the process with code 2; "-h" prints the list and asks
// for code 0. A handler returns that request unchanged.
Result<void> parseFlags(Cli& cli, FlagSet& fs, std::span<const std::string> args);

// Parses the options of a command that takes only the common ones (commonFlags), as parseFlags
// does; an exit request from the flag set is returned as the error.
Result<opts> parseCommonFlags(Cli& cli, std::string name, std::span<const std::string> args);

// The options with their defaults, as the service runs with.
opts defaultOpts();

// A command's handler: the arguments after the command word; an error ends the process through
// fail (an exit request from a flag set ends it quietly with the code asked for).
using Handler = Result<void> (*)(Cli& cli, std::span<const std::string> args);

// A command word, its handler and its line in the usage text: "kavo ", the synopsis, then the
// summary in a column of its own (a synopsis too long for the column has no summary). A row with
// no synopsis is not listed: the help and version spellings, the mode the service manager starts,
// a command that shares another's line.
struct Command {
  std::string_view word;
  Handler handler;
  std::string_view synopsis = {};  // starts with `word`
  std::string_view summary = {};
};

// Every command word the program knows, compared exactly, in the order the usage text lists them.
std::span<const Command> commands();

// Runs the command that `args` (the process's arguments after the program path) names and returns
// the process's exit code.
// `table` is the program's own unless a test gives one.
int dispatch(Cli& cli, std::vector<std::string> args, std::span<const Command> table = commands());

// The check of the program's built-in data made at every start: the fallback roots parse, or the
// process ends with "raíces de respaldo no válidas" (net::fallbackRootsOrDie).
void checkBuiltInRoots();

// Start-up in order: console set-up, log time stamps, the check of the built-in roots (so that a
// broken build fails at once where it is seen, not at the service's first connection), service
// mode or the command line. Returns the exit code. A test gives its own `checkRoots`.
int runMain(int argc, char** argv, const std::function<void()>& checkRoots = checkBuiltInRoots);

// "Solvane VPN 0.5.2" and a line end.
std::string versionLine();

// The version line, a blank line and a line per listed command of `table`.
std::string usageText(std::span<const Command> table = commands());

// Writes the program's usage text to cli.out.
void usage(Cli& cli);

// Reports a failed command (logged, then shown in a message box) and returns the exit code, 1,
// that ends the process. The silent-exit error is reported by nobody: the elevated copy that
// failed has told the user already.
int fail(Cli& cli, const Error& err);

}  // namespace kavo::cmd
