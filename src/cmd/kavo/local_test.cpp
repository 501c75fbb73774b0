#include "cmd/kavo/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json.h"
#include "cmd/kavo/cmd_test_util.h"
#include "net/http_server.h"
#include "net/tcp.h"
#include "os/files.h"

namespace kavo::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Console;
using testing::RunningNode;

client::Status peers(std::vector<client::PeerStatus> rows, int online) {
  client::Status s;
  s.State = "conectado";
  s.Network = "Casa";
  s.Name = "portátil";
  s.IP = "10.77.0.1";
  s.Online = online;
  s.Peers = std::move(rows);
  return s;
}

client::PeerStatus peer(std::string ip, std::string name, bool online, std::string path = "-") {
  client::PeerStatus p;
  p.IP = std::move(ip);
  p.Name = std::move(name);
  p.Online = online;
  p.Path = std::move(path);
  return p;
}

TEST(FormatStatus, LinesUpPeersByCharacters) {
  client::Status empty;
  empty.State = "desconectado";
  client::Status warned = peers({}, 0);
  warned.Warning = "Esta red no deja pasar el UDP";
  warned.Error = "sin conexión";

  struct Case {
    const char* name;
    client::Status status;
    std::string want;
  } cases[] = {
      {"nothing known", empty,
       "Estado: desconectado   Red: —   Equipo: — (—)\n"
       "0 de 0 equipos en línea\n"},
      {"warning and error", warned,
       "Estado: conectado   Red: Casa   Equipo: portátil (10.77.0.1)\n"
       "Aviso: Esta red no deja pasar el UDP\n"
       "Error: sin conexión\n"
       "0 de 0 equipos en línea\n"},
      {"one offline peer, still plural", peers({peer("10.77.0.2", "sobremesa", false)}, 0),
       "Estado: conectado   Red: Casa   Equipo: portátil (10.77.0.1)\n"
       "0 de 1 equipos en línea\n"
       "  10.77.0.2       sobremesa                desconectado\n"},
      {"accents count as one, long values are not cut",
       peers({peer("10.77.0.2", "Ñandú", true, "directo"),
              peer("100.100.100.100", std::string(30, 'x'), true, "relay")},
             2),
       "Estado: conectado   Red: Casa   Equipo: portátil (10.77.0.1)\n"
       "2 de 2 equipos en línea\n"
       "  10.77.0.2       Ñandú                    en línea · directo\n"
       "  100.100.100.100 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx en línea · relay\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStatus(c.status), c.want) << c.name;
}

TEST(LocalAPI, ReportsEachWayARequestCanFail) {
  RunningNode node;
  auto api = newLocal(node.options(), true);
  ASSERT_TRUE(api) << api.error().message();

  // No key at all: the panel's own JSON refusal becomes the whole message.
  localAPI anonymous("http://" + node.ui(), "", 5s);
  auto refused = anonymous.do_<none, none>("GET", "/api/status", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Introduce la contraseña del visor");

  // A panel that answers only for another viewer address: its plain-text refusal shows as the code.
  client::testing::FakePanelEngine other;
  kavo::testing::FakeClock clock;
  client::testing::PanelServer elsewhere(other, clock);
  localAPI wrongHost("http://127.0.0.1:" + std::to_string(elsewhere.port()), "k", 5s);
  auto plain = wrongHost.do_<none, none>("GET", "/api/state", nullptr, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "error 403");

  localAPI dead("http://" + testing::deadAddress(), "", 5s);
  auto down = dead.do_<none, none>("GET", "/api/state", nullptr, nullptr);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), kServiceNotRunning);

  client::Status status;
  EXPECT_TRUE(api->do_<none>("GET", "/api/status", nullptr, &status));
  EXPECT_EQ(status, node.engine.Status());
}

TEST(LocalAPI, AMissingKeyIsReportedByWhoAsks) {
  testing::TempDir empty;
  opts o{empty.path(), "127.0.0.1:7781", "SolvaneVPN", 0};
  auto notElevated = newLocalWith(o, true, false);
  ASSERT_FALSE(notElevated);
  EXPECT_EQ(notElevated.error().message(), "hay que ejecutarlo como administrador (root)");
  auto elevated = newLocalWith(o, true, true);
  ASSERT_FALSE(elevated);
  EXPECT_TRUE(elevated.error().message().starts_with(
      "no se puede leer la clave de administración (¿está el servicio en marcha?): "))
      << elevated.error().message();
  EXPECT_TRUE(newLocalWith(o, false, false));
}

TEST(WaitPanel, TriesOnceAtLeastAndNoticesAPanelSoonAfterItComesUp) {
  opts o{"", testing::deadAddress(), "", 0};
  auto start = std::chrono::steady_clock::now();
  auto none = waitPanel(o, 0ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kServiceNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto probe = net::TcpListener::listen(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 0));
  ASSERT_TRUE(probe);
  o.ui = "127.0.0.1:" + std::to_string((*probe)->localAddr().port());
  probe->reset();
  client::testing::FakePanelEngine engine;
  std::unique_ptr<net::HttpServer> server;
  std::atomic<std::chrono::steady_clock::time_point> upAt{};
  std::thread starter([&] {
    std::this_thread::sleep_for(1s);
    auto listening = net::HttpServer::Listen(o.ui, client::UIHandler(engine, o.ui, "", "0.5.2"));
    if (listening) server = std::move(*listening);
    upAt = std::chrono::steady_clock::now();
  });
  auto state = waitPanel(o, 20s);
  const auto answered = std::chrono::steady_clock::now();
  starter.join();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Version, "0.5.2");
  EXPECT_TRUE(state->NeedsSetup);
  // It asks every half second.
  EXPECT_LT(answered - upAt.load(), 700ms);
}

struct CommandTest : ::testing::Test {
  RunningNode node;
  Console console;
};

TEST_F(CommandTest, StatusPrintsTextOrIndentedJson) {
  node.engine.setStatus(peers({peer("10.77.0.2", "<b>&", true, "relay")}, 1));
  ASSERT_TRUE(cmdStatus(console.cli, node.args()));
  EXPECT_EQ(console.out.str(),
            "Estado: conectado   Red: Casa   Equipo: portátil (10.77.0.1)\n"
            "1 de 1 equipos en línea\n"
            "  10.77.0.2       <b>&                     en línea · relay\n");

  Console json;
  node.engine.setStatus(peers({}, 0));
  ASSERT_TRUE(cmdStatus(json.cli, node.args({"-json"})));
  EXPECT_EQ(json.out.str(),
            "{\n"
            "  \"state\": \"conectado\",\n"
            "  \"server\": \"\",\n"
            "  \"network\": \"Casa\",\n"
            "  \"name\": \"portátil\",\n"
            "  \"ip\": \"10.77.0.1\",\n"
            "  \"online\": 0,\n"
            "  \"peers\": []\n"
            "}\n");

  Console escaped;
  node.engine.setStatus(peers({peer("10.77.0.2", "<b>&", true, "relay")}, 1));
  ASSERT_TRUE(cmdStatus(escaped.cli, node.args({"-json"})));
  EXPECT_NE(escaped.out.str().find(R"("name": "\u003cb\u003e\u0026")"), std::string::npos)
      << escaped.out.str();
}

TEST_F(CommandTest, StatusWithoutARunningNode) {
  auto r = cmdStatus(console.cli,
                     std::vector<std::string>{"-state", node.state.path(), "-ui", testing::deadAddress()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kServiceNotRunning);
  EXPECT_EQ(console.out.str(), "");
}

TEST_F(CommandTest, JoinSendsEveryFieldAndReportsTheNewMembership) {
  ASSERT_TRUE(cmdJoin(console.cli, node.args({"-network", "Mi \"red\"", "-password", "clave", "-create"})));
  EXPECT_EQ(console.out.str(), "Conectado a \"Mi \\\"red\\\"\" como equipo (10.77.0.1)\n");
  // No -server: an empty one, so that the node's own default applies.
  EXPECT_EQ(node.engine.joins(),
            (std::vector<client::testing::JoinCall>{{"", "Mi \"red\"", "clave", "", true}}));

  node.engine.setJoinError(Error("la contraseña de la red no es correcta"));
  auto refused = cmdJoin(console.cli, node.args({"-server", "coord.example", "-network", "Casa", "-password",
                                                 "mala", "-name", "yo"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "la contraseña de la red no es correcta");
  EXPECT_EQ(node.engine.joins().back(),
            (client::testing::JoinCall{"coord.example", "Casa", "mala", "yo", false}));
}

// The help says where a join without -server goes: the running node's default when it tells it,
// else how that default is decided.
TEST_F(CommandTest, JoinHelpNamesTheNodesDefaultServer) {
  client::Status status;
  status.DefaultServer = "https://vpn.example.org";
  node.engine.setStatus(status);
  EXPECT_EQ(requestedExit(cmdJoin(console.cli, node.args({"-h"})).error()), 0);
  EXPECT_THAT(console.err.str(),
              ::testing::EndsWith("Sin -server, el alta va al servidor por defecto de este equipo: "
                                  "https://vpn.example.org\n"));

  Console alone;
  testing::TempDir noKey;
  const std::vector<std::string> args{"-state", noKey.path(), "-ui", testing::deadAddress(), "-help"};
  auto asked = cmdJoin(alone.cli, args);
  EXPECT_EQ(requestedExit(asked.error()), 0);
  EXPECT_THAT(alone.err.str(),
              ::testing::EndsWith("el -server de su servicio (kavo install -server) o, si no "
                                  "tiene, https://" KAVO_DEFAULT_SERVER "\n"));
}

// Where the network password comes from, and what is refused before the node is asked.
TEST_F(CommandTest, JoinTakesThePasswordFromOneSource) {
  testing::TempDir files;
  const std::string file = files.file("red.txt");
  ASSERT_TRUE(os::replaceFile(file,
                              "\xEF\xBB\xBF"
                              "desde-fichero\r\nsegunda línea\n"));
  const std::string empty = files.file("vacio.txt");
  ASSERT_TRUE(os::replaceFile(empty, "\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;             // "" : no standard input
    std::optional<std::string> typed;  // the terminal's answer; none: no terminal
    std::string want;                  // the password sent, or the error
    bool sent;
  } cases[] = {
      {"file, kept, first line, no byte order mark",
       {"-password-file", file},
       "",
       std::nullopt,
       "desde-fichero",
       true},
      {"standard input", {"-password-stdin"}, "desde-entrada\n", std::nullopt, "desde-entrada", true},
      {"the terminal when nothing is given", {}, "", "tecleada", "tecleada", true},
      {"the option wins without asking", {"-password", "clave"}, "", "tecleada", "clave", true},
      {"two sources",
       {"-password", "x", "-password-stdin"},
       "y\n",
       std::nullopt,
       "usa solo una de -password, -password-file y -password-stdin",
       false},
      {"no terminal",
       {},
       "",
       std::nullopt,
       "falta la contraseña de la red: usa -password-file o -password-stdin",
       false},
      {"an empty answer", {}, "", "", "falta la contraseña de la red", false},
      {"an empty file", {"-password-file", empty}, "", std::nullopt, "falta la contraseña de la red", false},
      {"a missing file",
       {"-password-file", files.file("no-existe")},
       "",
       std::nullopt,
       "-password-file: ",
       false},
      {"standard input at its end",
       {"-password-stdin"},
       "",
       std::nullopt,
       "-password-stdin: no hay contraseña en la entrada estándar (EOF)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    std::istringstream in(c.stdinText);
    console.cli.in = &in;
    std::vector<std::string> headings;
    if (c.typed)
      console.cli.askSecret = [&](const std::string& heading,
                                  const std::string&) -> Result<std::optional<std::string>> {
        headings.push_back(heading);
        if (c.typed->empty()) return std::optional<std::string>();
        return std::optional<std::string>(*c.typed);
      };
    std::vector<std::string> args{"-network", "Casa"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t before = node.engine.joins().size();
    auto r = cmdJoin(console.cli, node.args(args));
    if (!c.sent) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
      EXPECT_EQ(node.engine.joins().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(node.engine.joins().back().password, c.want);
    if (!headings.empty()) EXPECT_EQ(headings, std::vector<std::string>{"Contraseña de la red «Casa»"});
  }
  EXPECT_TRUE(os::readFile(file)) << "the password file stays";
}

TEST(JoinBody, GoesOutWithItsKeysInAscendingOrder) {
  const joinOpts body{"coord.example", "Casa", "clave", "", true};
  EXPECT_EQ(json::encode(body),
            R"({"create":true,"name":"","network":"Casa","password":"clave","server":"coord.example"})");
}

TEST_F(CommandTest, JoinNeedsNetworkAndPasswordBeforeAnythingElse) {
  testing::TempDir noKey;
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-network", "Casa"}, "falta la contraseña de la red: usa -password-file o -password-stdin"},
      {{"-password", "x"}, "faltan -network o -password"},
      {{}, "faltan -network o -password"},
  };
  for (auto c : cases) {
    c.args.insert(c.args.end(), {"-state", noKey.path(), "-ui", testing::deadAddress()});
    auto r = cmdJoin(console.cli, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(CommandTest, LeaveConfirmsOrPassesTheRefusalOn) {
  ASSERT_TRUE(cmdLeave(console.cli, node.args()));
  EXPECT_EQ(console.out.str(), "Este equipo ha salido de la red.\n");
  EXPECT_EQ(node.engine.leaves(), 1);

  node.engine.setLeaveError(Error("no se puede guardar config.json"));
  auto r = cmdLeave(console.cli, node.args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no se puede guardar config.json");
}

TEST_F(CommandTest, ViewerNeedsARunningNode) {
  auto r = cmdViewer(console.cli, std::vector<std::string>{"-ui", testing::deadAddress()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kServiceNotRunning);
}

TEST(BrowserCandidates, EdgeThenChromeThenFirefoxUnderEachBaseFolder) {
  auto env = [](const char* name) -> std::string {
    if (std::string_view(name) == "ProgramFiles(x86)") return "C:\\PF86";
    if (std::string_view(name) == "ProgramFiles") return "";
    if (std::string_view(name) == "LOCALAPPDATA") return "C:\\Users\\ana\\AppData\\Local";
    return {};
  };
  const std::string url = "http://127.0.0.1:7781/";
  const std::vector<std::string> app = {"--app=http://127.0.0.1:7781/", "--window-size=1100,760"};
  EXPECT_EQ(browserCandidates(url, env),
            (std::vector<browserLaunch>{
                {"C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe", app},
                {"C:\\Users\\ana\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe", app},
                {"C:\\PF86\\Google\\Chrome\\Application\\chrome.exe", app},
                {"C:\\Users\\ana\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe", app},
                {"C:\\PF86\\Mozilla Firefox\\firefox.exe", {url}},
                {"C:\\Users\\ana\\AppData\\Local\\Mozilla Firefox\\firefox.exe", {url}},
            }));
  EXPECT_TRUE(browserCandidates(url, [](const char*) { return std::string(); }).empty());
}

}  // namespace
}  // namespace kavo::cmd
