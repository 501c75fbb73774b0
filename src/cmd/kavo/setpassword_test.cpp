#include "cmd/kavo/setpassword.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "client/config.h"
#include "client/panel_password.h"
#include "cmd/kavo/cmd_test_util.h"
#include "os/files.h"
#include "os/shell.h"

namespace kavo::cmd {
namespace {

using testing::Box;
using testing::Console;
using testing::RunningNode;
using testing::TempDir;

bool exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())));
}

std::string storedHash(const std::string& stateDir) {
  auto cfg = client::loadConfig(client::configPath(stateDir));
  return cfg ? cfg->PanelHash : "(unreadable)";
}

TEST(ReadPasswordFile, DropsLineEndsKeepsBlanksAndDeletesTheFile) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"secreto1\r\n", "secreto1"},
      {"secreto1 \n\n", "secreto1 "},
      {" con\rdentro\n", " con\rdentro"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("clave.txt");
    ASSERT_TRUE(os::replaceFile(path, c.content));
    auto got = readPasswordFile(path);
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.want);
    EXPECT_FALSE(exists(path)) << c.content;
  }
  auto missing = readPasswordFile(dir.file("no-existe.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(os::isNotExist(missing.error()));
}

TEST(ReadPasswordLine, TakesTheFirstLineAndNeedsSomeInput) {
  struct Case {
    std::string input;
    std::optional<std::string> want;  // none: the end-of-input error
  } cases[] = {
      {"secreto1\r\nsegunda\n", "secreto1"},
      {"sin fin de línea", "sin fin de línea"},
      {"\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = readPasswordLine(in);
    if (c.want) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no hay contraseña en la entrada estándar (EOF)");
    }
  }
}

TEST(ApplyPassword, WithoutARunningNodeWritesConfigJson) {
  TempDir state;
  opts o{state.path(), testing::deadAddress(), "SolvaneVPN", 0};
  auto tooShort = applyPassword(o, "abcde");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "la contraseña debe tener al menos 6 caracteres");
  EXPECT_FALSE(exists(client::configPath(state.path())));

  // The minimum counts characters: six accented letters are twelve bytes and pass.
  ASSERT_TRUE(applyPassword(o, "áéíóúñ"));
  EXPECT_TRUE(client::panelPasswordMatches(storedHash(state.path()), "áéíóúñ"));
}

TEST(ApplyPassword, WithARunningNodeGoesThroughItsAdministrationRoute) {
  RunningNode node;
  ASSERT_TRUE(applyPassword(node.options(), "nueva-clave"));
  EXPECT_TRUE(client::panelPasswordMatches(node.engine.PanelHash(), "nueva-clave"));
  // The running node owns config.json: nothing is written behind its back.
  EXPECT_FALSE(exists(client::configPath(node.state.path())));

  node.engine.setSaveError(Error("disco lleno"));
  auto refused = applyPassword(node.options(), "otra-clave");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disco lleno");
}

TEST(ApplyPassword, OnlineWithoutTheKeyNeedsAdministrator) {
  RunningNode node;
  std::filesystem::remove(client::adminKeyPath(node.state.path()));
  auto r = applyPassword(node.options(), "nueva-clave");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message() == "hay que ejecutarlo como administrador (root)" ||
              r.error().message().starts_with("no se puede leer la clave de administración"))
      << r.error().message();
  EXPECT_TRUE(node.engine.PanelHash().empty());
}

// A dialog that gives the scripted answers in turn and records what it was asked.
struct ScriptedPrompt {
  std::vector<Result<Answer>> answers;
  std::vector<std::pair<std::string, std::string>> asked;
  PromptFn fn() {
    return [this](const std::string& heading, const std::string& text) -> Result<Answer> {
      asked.emplace_back(heading, text);
      auto next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

TEST(SetPasswordAction, TheFileWinsOverStandardInputWhichWinsOverTheDialog) {
  TempDir state;
  opts o{state.path(), testing::deadAddress(), "SolvaneVPN", 0};
  Console console;
  ScriptedPrompt prompt;
  const std::string file = state.file("clave.txt");
  ASSERT_TRUE(os::replaceFile(file, "desde-fichero\n"));
  std::istringstream in("desde-entrada\n");

  ASSERT_TRUE(setPasswordAction(console.cli, o, {file, true}, in, prompt.fn()));
  EXPECT_TRUE(client::panelPasswordMatches(storedHash(state.path()), "desde-fichero"));
  EXPECT_EQ(in.tellg(), 0);  // standard input was not read

  ASSERT_TRUE(setPasswordAction(console.cli, o, {"", true}, in, prompt.fn()));
  EXPECT_TRUE(client::panelPasswordMatches(storedHash(state.path()), "desde-entrada"));
  EXPECT_TRUE(prompt.asked.empty());
  EXPECT_TRUE(console.boxes.empty());
  // Without a dialog, a line says each time that the password took.
  EXPECT_EQ(console.out.str(), "Contraseña del visor guardada.\nContraseña del visor guardada.\n");
}

TEST(SetPassword, AsksAgainAfterAFailureAndConfirmsTheSave) {
  TempDir state;
  opts o{state.path(), testing::deadAddress(), "SolvaneVPN", 0};
  Console console;
  ScriptedPrompt prompt{{Answer("corta"), Answer("suficiente")}};
  ASSERT_TRUE(setPassword(console.cli, o, prompt.fn()));
  const std::pair<std::string, std::string> question{
      "Contraseña del visor de Solvane VPN",
      "Esta contraseña protege la lista de equipos de la red en este ordenador."};
  EXPECT_EQ(prompt.asked, (std::vector{question, question}));
  EXPECT_EQ(console.boxes,
            (std::vector<Box>{
                {"No se pudo guardar la contraseña: la contraseña debe tener al menos 6 caracteres", 64},
                {"Contraseña del visor guardada.", 64},
            }));
  EXPECT_TRUE(client::panelPasswordMatches(storedHash(state.path()), "suficiente"));
}

TEST(SetPassword, CancellingOrFailingDialogEndsIt) {
  TempDir state;
  opts o{state.path(), testing::deadAddress(), "SolvaneVPN", 0};
  Console console;
  ScriptedPrompt cancelled{{Answer()}};
  EXPECT_TRUE(setPassword(console.cli, o, cancelled.fn()));
  ScriptedPrompt broken{{Error("no se pudo mostrar la ventana de contraseña: código de salida 3")}};
  auto r = setPassword(console.cli, o, broken.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no se pudo mostrar la ventana de contraseña: código de salida 3");
  EXPECT_TRUE(console.boxes.empty());
  EXPECT_FALSE(exists(client::configPath(state.path())));
}

TEST(SetPasswordCommand, StandardInputNeedsAnElevatedConsole) {
  if (os::isElevated()) GTEST_SKIP() << "runs as administrator: the refusal cannot happen here";
  Console console;
  auto r = cmdSetPassword(console.cli, std::vector<std::string>{"-password-stdin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "con -password-stdin hay que ejecutar la consola como administrador (root)");
}

TEST(DecodePSPassword, ReadsTheDialogsAnswer) {
  struct Case {
    const char* name;
    std::string output;
    Result<Answer> want;
  } cases[] = {
      {"plain", "c2VjcmV0bw==", Answer("secreto")},
      {"byte order mark and line end",
       "\xEF\xBB\xBF"
       "c2VjcmV0bw==\r\n",
       Answer("secreto")},
      {"accents", "w6HDqcOtw7PDusOx", Answer("áéíóúñ")},
      {"empty", "", Answer()},
      {"only blanks", " \r\n", Answer()},
      {"not Base64", "secreto!", Error("respuesta inesperada de la ventana de contraseña")},
      {"unpadded", "c2VjcmV0bw", Error("respuesta inesperada de la ventana de contraseña")},
  };
  for (const auto& c : cases) {
    auto got = decodePSPassword(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got)
      EXPECT_EQ(*got, *c.want) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.want.error().message()) << c.name;
  }
}

TEST(DialogAnswer, ExitCodesMeanAnswerCancelOrFailure) {
  auto answered = dialogAnswer(std::string("c2VjcmV0bw=="));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, Answer("secreto"));

  auto cancelled = dialogAnswer(os::exitStatusError(1, ""));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Answer());

  for (const Error& failure : {os::exitStatusError(2, "boom"), Error("no se encuentra powershell.exe")}) {
    auto got = dialogAnswer(failure);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no se pudo mostrar la ventana de contraseña: " + failure.message());
  }
}

TEST(PsLiteral, DoublesEveryQuotePowerShellKnows) {
  EXPECT_EQ(psLiteral("Contraseña"), "'Contraseña'");
  EXPECT_EQ(psLiteral("l'équipe"), "'l''équipe'");
  EXPECT_EQ(psLiteral("it’s ‘x’"), "'it’’s ‘‘x’’'");
  EXPECT_EQ(psLiteral(""), "''");
}

TEST(DialogScripts, FillTheirPlaceholdersOnce) {
  const std::string secret = secretDialogScript("Título", "Texto");
  const std::string twice = passwordDialogScript("Título", "Texto");
  for (const std::string* script : {&secret, &twice}) {
    EXPECT_EQ(script->find("__"), std::string::npos);
    EXPECT_NE(script->find("Add-Label 'Título' 20 16 380 22"), std::string::npos);
    EXPECT_NE(script->find("Add-Label 'Texto' 20 42 380 36"), std::string::npos);
    EXPECT_NE(script->find("$form.Text = 'Solvane VPN'"), std::string::npos);
  }
  EXPECT_NE(secret.find("Size(420, 186)"), std::string::npos);
  EXPECT_NE(secret.find("Add-Label 'Contraseña' 20 92 140 20"), std::string::npos);
  EXPECT_NE(secret.find("$buttonsY = 136"), std::string::npos);
  EXPECT_NE(twice.find("Size(420, 230)"), std::string::npos);
  EXPECT_NE(twice.find("$buttonsY = 180"), std::string::npos);
  EXPECT_NE(twice.find("$first.Text.Length -lt 6)"), std::string::npos);
  EXPECT_NE(twice.find("'La contraseña debe tener al menos 6 caracteres.'"), std::string::npos);

  // Every showing, also the one after a refused password, starts in the first field: the window is
  // shown only through Show-Form, which picks that field first.
  auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
  };
  for (const std::string* script : {&secret, &twice}) {
    EXPECT_NE(
        script->find("function Show-Form {\n  $form.ActiveControl = $first\n  return $form.ShowDialog()\n}"),
        std::string::npos);
    EXPECT_EQ(count(*script, "ShowDialog()"), 1u);
    EXPECT_EQ(count(*script, "(Show-Form)"), 1u);
  }
  EXPECT_LT(twice.find("while ($true) {"), twice.find("(Show-Form)"));

  // Inserted text is not scanned again, and its quotes cannot end the literal.
  const std::string tricky = passwordDialogScript("a __TEXT__ __MIN__", "d'Artagnan");
  EXPECT_NE(tricky.find("Add-Label 'a __TEXT__ __MIN__' 20 16"), std::string::npos);
  EXPECT_NE(tricky.find("Add-Label 'd''Artagnan' 20 42"), std::string::npos);
}

}  // namespace
}  // namespace kavo::cmd
