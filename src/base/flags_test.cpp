#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavo {
namespace {

// A set with one option of each kind, plus one-letter ones, as a command would define them.
struct Options {
  std::string state, name;
  uint64_t port = 0;
  int64_t delta = 0;
  bool verbose = false, create = true, x = false;

  explicit Options(FlagSet& fs) {
    fs.stringVar(state, "state", "C:\\ProgramData\\SolvaneVPN", "carpeta de configuración");
    fs.stringVar(name, "name", "", "nombre de este equipo");
    fs.uintVar(port, "port", 0, "puerto UDP local (0 = automático)");
    fs.intVar(delta, "delta", -3, "desplazamiento");
    fs.boolVar(verbose, "verbose", false, "más detalle");
    fs.boolVar(create, "create", true, "crear la red");
    fs.boolVar(x, "x", false, "una letra");
  }
};

std::vector<std::string> argv(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(FlagSet, DefinitionSetsTheDefaults) {
  FlagSet fs("run");
  Options o(fs);
  EXPECT_EQ(o.state, "C:\\ProgramData\\SolvaneVPN");
  EXPECT_EQ(o.delta, -3);
  EXPECT_TRUE(o.create);
}

TEST(FlagSet, ParsesEveryWayOfWritingAnOption) {
  struct Case {
    std::vector<std::string> args;
    std::string state;
    uint64_t port;
    int64_t delta;
    bool verbose, create;
    std::vector<std::string> rest;
  } cases[] = {
      {argv({}), "C:\\ProgramData\\SolvaneVPN", 0, -3, false, true, {}},
      {argv({"-port", "7000", "--state=/tmp/s", "-verbose"}), "/tmp/s", 7000, -3, true, true, {}},
      {argv({"--port", "7000", "-state", "a=b"}), "a=b", 7000, -3, false, true, {}},
      {argv({"-create=false", "-verbose=T"}), "C:\\ProgramData\\SolvaneVPN", 0, -3, true, false, {}},
      // A yes/no option never takes the next argument: it ends the options here.
      {argv({"-create", "false", "-port", "1"}), "C:\\ProgramData\\SolvaneVPN", 0, -3, false, true,
       argv({"false", "-port", "1"})},
      // A value that looks like an option is still the value.
      {argv({"-state", "-port"}), "-port", 0, -3, false, true, {}},
      {argv({"-state=", "x"}), "", 0, -3, false, true, argv({"x"})},
      {argv({"-port", "1", "--", "-verbose"}), "C:\\ProgramData\\SolvaneVPN", 1, -3, false, true,
       argv({"-verbose"})},
      {argv({"status", "-port", "1"}), "C:\\ProgramData\\SolvaneVPN", 0, -3, false, true,
       argv({"status", "-port", "1"})},
      {argv({"-", "-port", "1"}), "C:\\ProgramData\\SolvaneVPN", 0, -3, false, true,
       argv({"-", "-port", "1"})},
      // The last of repeated options wins.
      {argv({"-port=1", "-port=2"}), "C:\\ProgramData\\SolvaneVPN", 2, -3, false, true, {}},
      // Numbers in Go's notations.
      {argv({"-port=0x1F", "-delta", "-9223372036854775808"}),
       "C:\\ProgramData\\SolvaneVPN",
       31,
       INT64_MIN,
       false,
       true,
       {}},
      {argv({"-port=0o17", "-delta=+0b101"}), "C:\\ProgramData\\SolvaneVPN", 15, 5, false, true, {}},
      {argv({"-port=017", "-delta=1_000"}), "C:\\ProgramData\\SolvaneVPN", 15, 1000, false, true, {}},
      {argv({"-port=18446744073709551615", "-delta=9223372036854775807"}),
       "C:\\ProgramData\\SolvaneVPN",
       UINT64_MAX,
       INT64_MAX,
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("run");
    Options o(fs);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(fs.parse(c.args)) << label << ": " << fs.parse(c.args).error().message();
    EXPECT_EQ(o.state, c.state) << label;
    EXPECT_EQ(o.port, c.port) << label;
    EXPECT_EQ(o.delta, c.delta) << label;
    EXPECT_EQ(o.verbose, c.verbose) << label;
    EXPECT_EQ(o.create, c.create) << label;
    EXPECT_EQ(fs.args(), c.rest) << label;
  }
}

TEST(FlagSet, AcceptsGoYesNoSpellingsOnly) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagSet fs("t");
    Options o(fs);
    ASSERT_TRUE(fs.parse(argv({"-create=false"})));
    ASSERT_TRUE(fs.parse(std::vector<std::string>{std::string("-create=") + yes})) << yes;
    EXPECT_TRUE(o.create) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet fs("t");
    Options o(fs);
    ASSERT_TRUE(fs.parse(std::vector<std::string>{std::string("-create=") + no})) << no;
    EXPECT_FALSE(o.create) << no;
  }
  for (const char* bad : {"yes", "tRUE", "", "2", "si"}) {
    FlagSet fs("t");
    Options o(fs);
    EXPECT_FALSE(fs.parse(std::vector<std::string>{std::string("-create=") + bad})) << bad;
  }
}

TEST(FlagSet, ReportsBadOptionsInOneClearLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {argv({"-nope"}), "opción no definida: -nope"},
      {argv({"--nope=1"}), "opción no definida: -nope"},
      {argv({"-port"}), "la opción necesita un valor: -port"},
      {argv({"-port", "1", "-state"}), "la opción necesita un valor: -state"},
      {argv({"-port=abc"}), "valor no válido \"abc\" para la opción -port: formato incorrecto"},
      {argv({"-port", "-1"}), "valor no válido \"-1\" para la opción -port: formato incorrecto"},
      {argv({"-port="}), "valor no válido \"\" para la opción -port: formato incorrecto"},
      {argv({"-port=0x"}), "valor no válido \"0x\" para la opción -port: formato incorrecto"},
      {argv({"-port=08"}), "valor no válido \"08\" para la opción -port: formato incorrecto"},
      {argv({"-port=1__0"}), "valor no válido \"1__0\" para la opción -port: formato incorrecto"},
      {argv({"-port=_1"}), "valor no válido \"_1\" para la opción -port: formato incorrecto"},
      {argv({"-port=18446744073709551616"}),
       "valor no válido \"18446744073709551616\" para la opción -port: valor fuera de rango"},
      {argv({"-delta=9223372036854775808"}),
       "valor no válido \"9223372036854775808\" para la opción -delta: valor fuera de rango"},
      {argv({"-delta=-9223372036854775809"}),
       "valor no válido \"-9223372036854775809\" para la opción -delta: valor fuera de rango"},
      {argv({"-delta=+"}), "valor no válido \"+\" para la opción -delta: formato incorrecto"},
      {argv({"-verbose=yes"}), "valor booleano no válido \"yes\" para -verbose: formato incorrecto"},
      {argv({"-state=a", "-verbose=\n"}),
       "valor booleano no válido \"\\n\" para -verbose: formato incorrecto"},
      {argv({"---port"}), "sintaxis de opción incorrecta: ---port"},
      {argv({"-=1"}), "sintaxis de opción incorrecta: -=1"},
      {argv({"--=1"}), "sintaxis de opción incorrecta: --=1"},
  };
  for (const auto& c : cases) {
    FlagSet fs("run");
    Options o(fs);
    auto r = fs.parse(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(errorIs(r.error(), errHelp)) << c.want;
  }
}

TEST(FlagSet, HelpIsAskedForOnlyByUndefinedHelpNames) {
  for (const char* ask : {"-h", "-help", "--h", "--help", "-help=1"}) {
    FlagSet fs("run");
    Options o(fs);
    auto r = fs.parse(argv({"-port=1", ask, "-nope"}));
    ASSERT_FALSE(r) << ask;
    EXPECT_TRUE(errorIs(r.error(), errHelp)) << ask;
  }
  // A set that defines "h" gets the option, not help.
  FlagSet fs("coord");
  bool h = false;
  fs.boolVar(h, "h", false, "");
  ASSERT_TRUE(fs.parse(argv({"-h"})));
  EXPECT_TRUE(h);
}

TEST(FlagSet, IsSetNamesOnlyWhatTheCommandLineGave) {
  FlagSet fs("run");
  Options o(fs);
  ASSERT_TRUE(fs.parse(argv({"-port=0", "--verbose"})));
  EXPECT_TRUE(fs.isSet("port"));
  EXPECT_TRUE(fs.isSet("verbose"));
  EXPECT_FALSE(fs.isSet("state"));
}

// The list in Go's layout but in the program's language: name order, no type word (a value's name
// where the help gives one), the help text behind four blanks and a tab, one-letter yes/no options
// on one line, defaults as they are typed.
TEST(FlagSet, UsageListsTheOptionsInSpanishWithoutTypeWords) {
  FlagSet fs("run");
  Options o(fs);
  std::string tag, label;
  fs.stringVar(tag, "t", "a\"b\"", "una letra con `valor`\ny otra línea");
  fs.stringVar(label, "label", "Mi red", "etiqueta");
  EXPECT_EQ(fs.usage(),
            "Uso de run:\n"
            "  -create\n"
            "    \tcrear la red (por defecto: sí)\n"
            "  -delta\n"
            "    \tdesplazamiento (por defecto: -3)\n"
            "  -label\n"
            "    \tetiqueta (por defecto: \"Mi red\")\n"
            "  -name\n"
            "    \tnombre de este equipo\n"
            "  -port\n"
            "    \tpuerto UDP local (0 = automático)\n"
            "  -state\n"
            "    \tcarpeta de configuración (por defecto: C:\\ProgramData\\SolvaneVPN)\n"
            "  -t valor\n"
            "    \tuna letra con valor\n"
            "    \ty otra línea (por defecto: a\"b\")\n"
            "  -verbose\n"
            "    \tmás detalle\n"
            "  -x\tuna letra\n");

  FlagSet unnamed("");
  EXPECT_EQ(unnamed.usage(), "Uso:\n");
}

TEST(FlagSet, ParseOrExitPrintsAndAsksForTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string firstLine;
  } cases[] = {
      {argv({"-port=1"}), std::nullopt, ""},
      {argv({"-port=x"}), 2, "valor no válido \"x\" para la opción -port: formato incorrecto\n"},
      {argv({"-help"}), 0, ""},
  };
  for (const auto& c : cases) {
    FlagSet fs("service");
    uint64_t port = 0;
    fs.uintVar(port, "port", 0, "puerto");
    std::ostringstream out;
    fs.setOutput(out);
    auto r = fs.parseOrExit(c.args);
    if (!c.code) {
      EXPECT_TRUE(r);
      EXPECT_EQ(out.str(), "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(requestedExit(r.error()), c.code);
    EXPECT_EQ(r.error().message(), "");
    EXPECT_EQ(out.str(), c.firstLine + "Uso de service:\n  -port\n    \tpuerto\n");
  }
}

TEST(ExitRequest, IsFoundThroughWrapsAndOnlyThere) {
  EXPECT_EQ(requestedExit(errorf("contexto: {}", exitWith(2))), 2);
  EXPECT_EQ(requestedExit(Error("otro")), std::nullopt);
}

}  // namespace
}  // namespace kavo
