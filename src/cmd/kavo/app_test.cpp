#include "cmd/kavo/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/text.h"

namespace kavo::cmd {
namespace {

// The usage text is generated from the command table; its bytes are checked against the built
// programs' output in tests/e2e/test_cli.py.
const std::string kUsage = usageText();
const char* const kVersion = "Solvane VPN 0.5.2\n";

struct Box {
  std::string text;
  uint32_t type;
  bool operator==(const Box&) const = default;
};

// A process as the commands see it: output in strings, message boxes and log lines recorded.
struct Harness {
  std::ostringstream out, err;
  std::vector<Box> boxes;
  std::vector<std::string> logLines;
  Cli cli{out, err,
          [this](std::string_view text, uint32_t type) {
            boxes.push_back({std::string(text), type});
            return 1;
          },
          false};

  Harness() {
    log::setTimePrefix(false);
    log::toSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  ~Harness() {
    log::toConsole();
    log::setTimePrefix(true);
  }
  int run(std::vector<std::string> args, std::span<const Command> table = commands()) {
    return dispatch(cli, std::move(args), table);
  }
};

TEST(Dispatch, ProgramCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string error;  // logged and shown in a message box; empty when none
  } cases[] = {
      {{"help"}, 0, kUsage, ""},
      {{"help", "status", "-x"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"version"}, 0, kVersion, ""},
      {{"version", "x"}, 0, kVersion, ""},
      {{"-version"}, 0, kVersion, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"-psn_0_12345", "--version"}, 0, kVersion, ""},
      // Only the first argument is a launcher's serial number.
      {{"version", "-psn_0_1"}, 0, kVersion, ""},
      {{"Status"}, 1, kUsage, "orden desconocida: Status"},
      {{"VERSION"}, 1, kUsage, "orden desconocida: VERSION"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(h.run(c.args), c.code) << label;
    EXPECT_EQ(h.out.str(), c.out) << label;
    EXPECT_EQ(h.err.str(), "") << label;
    if (c.error.empty()) {
      EXPECT_TRUE(h.boxes.empty()) << label;
      EXPECT_TRUE(h.logLines.empty()) << label;
    } else {
      EXPECT_EQ(h.boxes, (std::vector<Box>{{c.error, 16}})) << label;
      EXPECT_EQ(h.logLines, std::vector<std::string>{"error: " + c.error + "\n"}) << label;
    }
  }
}

Result<void> noop(Cli&, std::span<const std::string>) {
  return ok();
}

TEST(UsageText, ListsEachDescribedRowInTableOrder) {
  constexpr Command table[] = {
      {"", noop},
      {"help", noop},
      {"status", noop, "status", "muestra los equipos"},
      {"join", noop, "join -network RED [-create]"},
      {"set-password", noop, "set-password", "cambia la contraseña"},
      {"start", noop, "start | stop", "arranca o detiene"},
      {"stop", noop},
      {"synopsis-of-16ch", noop, "synopsis-of-16ch", "una columna"},
  };
  EXPECT_EQ(usageText(table),
            "Solvane VPN 0.5.2\n"
            "\n"
            "  kavo status           muestra los equipos\n"
            "  kavo join -network RED [-create]\n"
            "  kavo set-password     cambia la contraseña\n"
            "  kavo start | stop     arranca o detiene\n"
            "  kavo synopsis-of-16ch una columna\n");
  EXPECT_EQ(usageText({}), "Solvane VPN 0.5.2\n\n");
}

// Splits at single spaces.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The program's own table: a row describes its own command, and no command a user types is left
// out of the usage text by mistake.
TEST(UsageText, TheProgramsTableDescribesEveryCommand) {
  // Only the other spellings of help and version, and no command at all, stay out of the list.
  const std::set<std::string_view> unlisted = {"", "-h", "--help", "-version", "--version"};
  std::set<std::string_view> rowWords, synopsisWords;
  for (const Command& c : commands()) {
    EXPECT_TRUE(rowWords.insert(c.word).second) << "twice in the table: " << c.word;
    if (c.synopsis.empty()) {
      EXPECT_TRUE(c.summary.empty()) << c.word;
      continue;
    }
    EXPECT_EQ(words(c.synopsis).front(), c.word) << c.synopsis;
    for (auto w : words(c.synopsis)) synopsisWords.insert(w);
  }
  for (const Command& c : commands()) {
    if (unlisted.contains(c.word)) continue;
    EXPECT_TRUE(synopsisWords.contains(c.word)) << "not in the usage text: " << c.word;
  }
}

// Records which handler ran with which arguments, and answers with a chosen outcome.
struct Recorder {
  static inline std::string word;
  static inline std::vector<std::string> args;
  static inline Result<void> outcome = ok();

  template <const char* W>
  static Result<void> handler(Cli&, std::span<const std::string> a) {
    word = W;
    args.assign(a.begin(), a.end());
    return outcome;
  }
};
constexpr char kNone[] = "(none)", kRun[] = "run", kStatus[] = "status";
constexpr Command kTable[] = {
    {"", Recorder::handler<kNone>}, {"run", Recorder::handler<kRun>}, {"status", Recorder::handler<kStatus>}};

TEST(Dispatch, ChoosesTheCommandWordAndPassesTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
    std::vector<std::string> passed;
  } cases[] = {
      {{"status", "-ui", "x"}, "status", {"-ui", "x"}},
      {{}, "(none)", {}},
      // A launcher's serial number is dropped: alone it leaves no command at all.
      {{"-psn_0_1"}, "(none)", {}},
      {{"-psn_0_1", "status"}, "status", {}},
      {{"-psn_0_1", "-psn_0_2"}, "run", {"-psn_0_2"}},
      // A command line that starts with an option is the run command's, whole.
      {{"-port", "7000", "-nobrowser"}, "run", {"-port", "7000", "-nobrowser"}},
      {{"--port=7000"}, "run", {"--port=7000"}},
      {{"-help"}, "run", {"-help"}},
      {{"run", "-port", "1"}, "run", {"-port", "1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    Recorder::word.clear();
    Recorder::outcome = ok();
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(h.run(c.args, kTable), 0) << label;
    EXPECT_EQ(Recorder::word, c.word) << label;
    EXPECT_EQ(Recorder::args, c.passed) << label;
  }
}

TEST(Dispatch, EndsAFailedCommandByItsKind) {
  struct Case {
    const char* name;
    Error error;
    bool msgBoxIsConsoleLine;
    int code;
    std::vector<std::string> logged;
    std::vector<Box> shown;
  } cases[] = {
      {"plain error",
       errorf("estado: {}", Error("sin conexión")),
       false,
       1,
       {"error: estado: sin conexión\n"},
       {{"estado: sin conexión", 16}}},
      // On a terminal the message box is one more line beside the log: the error shows once.
      {"plain error, console boxes", Error("sin conexión"), true, 1, {"error: sin conexión\n"}, {}},
      {"silent exit", errSilentExit, false, 1, {}, {}},
      {"wrapped silent exit", errorf("x: {}", errSilentExit), false, 1, {}, {}},
      // Recognised by identity: the same text is an ordinary error.
      {"silent exit's text",
       Error(errSilentExit.message()),
       false,
       1,
       {"error: " + errSilentExit.message() + "\n"},
       {{errSilentExit.message(), 16}}},
      {"flag set asked to exit", exitWith(2), false, 2, {}, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.cli.msgBoxIsConsoleLine = c.msgBoxIsConsoleLine;
    Recorder::outcome = c.error;
    EXPECT_EQ(h.run({"status"}, kTable), c.code) << c.name;
    EXPECT_EQ(h.logLines, c.logged) << c.name;
    EXPECT_EQ(h.boxes, c.shown) << c.name;
  }
  Recorder::outcome = ok();
}

// A command with options, as service and run parse theirs.
Result<void> cmdWithOptions(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("service");
  opts o;
  commonFlags(fs, o);
  return parseFlags(cli, fs, args);
}
constexpr Command kOptionsTable[] = {{"service", cmdWithOptions}};

TEST(Dispatch, BadOptionsEndWithTheirOwnCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;  // then the option list
  } cases[] = {
      {{"service", "-port", "7000"}, 0, ""},
      {{"service", "-port", "siete"},
       2,
       "valor no válido \"siete\" para la opción -port: formato incorrecto\n"},
      {{"service", "-nope"}, 2, "opción no definida: -nope\n"},
      {{"service", "-h"}, 0, "Uso de service:\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(h.run(c.args, kOptionsTable), c.code) << label;
    EXPECT_TRUE(h.err.str().starts_with(c.errStart)) << label << ": " << h.err.str();
    if (!c.errStart.empty()) {
      EXPECT_TRUE(h.err.str().ends_with("(por defecto: 127.0.0.1:7781)\n")) << label;
    }
    EXPECT_EQ(h.out.str(), "") << label;
    EXPECT_TRUE(h.boxes.empty()) << label;
    EXPECT_TRUE(h.logLines.empty()) << label;
  }
}

TEST(RunMain, ChecksTheBuiltInRootsBeforeTheCommand) {
  // The check stands in for a failed one, which ends the process: nothing after it may run (on
  // Windows the command line would be this test's own).
  struct stoppedAtTheCheck {};
  int checks = 0;
  std::string program = "kavo", word = "version";
  char* argv[] = {program.data(), word.data(), nullptr};
  EXPECT_THROW(runMain(2, argv,
                       [&] {
                         checks++;
                         throw stoppedAtTheCheck{};
                       }),
               stoppedAtTheCheck);
  EXPECT_EQ(checks, 1);
  checkBuiltInRoots();  // the program's own roots pass it
}

TEST(CommonFlags, DefaultsAndParsing) {
  FlagSet fs("service");
  opts o;
  commonFlags(fs, o);
  const opts defaults = defaultOpts();
  EXPECT_EQ(o.state, defaults.state);
  EXPECT_EQ(o.ui, "127.0.0.1:7781");
  EXPECT_EQ(o.ifName, "SolvaneVPN");
  EXPECT_EQ(o.port, 0u);
  EXPECT_FALSE(defaults.state.empty());

  std::vector<std::string> args = {"-port", "7000", "--if=kavo0"};
  ASSERT_TRUE(fs.parse(args));
  EXPECT_EQ(o.port, 7000u);
  EXPECT_EQ(o.ifName, "kavo0");
  EXPECT_EQ(o.ui, "127.0.0.1:7781");
  EXPECT_EQ(o.state, defaults.state);

  EXPECT_EQ(fs.usage(),
            "Uso de service:\n"
            "  -if\n"
            "    \tnombre de la interfaz virtual (por defecto: SolvaneVPN)\n"
            "  -port\n"
            "    \tpuerto UDP local (0 = automático)\n"
            "  -state\n"
            "    \tcarpeta de configuración (por defecto: " +
                defaults.state +
                ")\n"
                "  -ui\n"
                "    \tdirección del visor local (por defecto: 127.0.0.1:7781)\n");
}

}  // namespace
}  // namespace kavo::cmd
