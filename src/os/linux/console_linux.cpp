#include "os/linux/console_linux.h"

#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "os/console.h"

namespace kavo::os {

// A terminal is always there on Linux (or output is redirected where the caller wants it).
void platformInit() {
  log::toConsole();
}

int msgBox(std::string_view text, uint32_t type) {
  return msgBoxOn(stdin, stderr, text, type);
}

bool msgBoxIsConsoleLine() {
  return true;
}

bool stdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

int msgBoxOn(std::FILE* in, std::FILE* err, std::string_view text, uint32_t type) {
  if ((type & 0xF) != (kBoxQuestion & 0xF)) {
    std::fprintf(err, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(err);
    return kAnswerOk;
  }
  // Without a terminal nobody can answer, and the careful answer is No.
  if (!isatty(fileno(in))) return kAnswerNo;
  std::fprintf(err, "%.*s [s/N] ", static_cast<int>(text.size()), text.data());
  std::fflush(err);
  char line[64];
  if (!std::fgets(line, sizeof line, in)) return kAnswerNo;
  std::string answer = toLowerAscii(trim(line));
  return answer == "s" || answer == "si" || answer == "sí" ? kAnswerYes : kAnswerNo;
}

std::vector<std::string> processArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

}  // namespace kavo::os
