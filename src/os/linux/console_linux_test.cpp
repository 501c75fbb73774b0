#include "os/linux/console_linux.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "os/console.h"

namespace kavo::os {
namespace {

// What was written to a temporary file used as standard error.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// A pseudo-terminal whose far end types `typed`, as a user at a terminal would.
struct Terminal {
  int master = -1;
  std::FILE* in = nullptr;

  explicit Terminal(const std::string& typed) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    in = std::fopen(ptsname(master), "r");
    if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return;
  }
  ~Terminal() {
    if (in) std::fclose(in);
    if (master >= 0) close(master);
  }
};

TEST(LinuxMsgBox, ShowsTextAsOneLine) {
  for (uint32_t type : {kBoxError, kBoxInfo}) {
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(msgBoxOn(stdin, err, "no se puede guardar la contraseña", type), kAnswerOk);
    EXPECT_EQ(contents(err), "no se puede guardar la contraseña\n");
    std::fclose(err);
  }
}

TEST(LinuxMsgBox, QuestionWithoutTerminalIsNo) {
  std::FILE* in = std::tmpfile();
  std::fputs("s\n", in);
  std::rewind(in);
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(msgBoxOn(in, err, "¿Desinstalar?", kBoxQuestion), kAnswerNo);
  EXPECT_EQ(contents(err), "");
  std::fclose(in);
  std::fclose(err);
}

TEST(LinuxMsgBox, QuestionOnTerminalTakesTheAnswer) {
  struct Case {
    const char* typed;
    int want;
  } cases[] = {
      {"s\n", kAnswerYes}, {"S\n", kAnswerYes}, {"  si \n", kAnswerYes},   {"sí\n", kAnswerYes},
      {"\n", kAnswerNo},   {"n\n", kAnswerNo},  {"sin duda\n", kAnswerNo},
  };
  for (const auto& c : cases) {
    Terminal term(c.typed);
    if (!term.in) GTEST_SKIP() << "no pseudo-terminal here";
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(msgBoxOn(term.in, err, "¿Instalar ahora?", kBoxQuestion), c.want) << c.typed;
    EXPECT_EQ(contents(err), "¿Instalar ahora? [s/N] ") << c.typed;
    std::fclose(err);
  }
}

}  // namespace
}  // namespace kavo::os
