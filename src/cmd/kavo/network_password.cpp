// The network password of kavo join and kavo run: from -password, a file, standard input or the
// terminal, so that it need not sit on the command line, where every local user reads it (ps,
// /proc/PID/cmdline) for as long as the process runs.

#include <sstream>

#include "cmd/kavo/app.h"
#include "cmd/kavo/setpassword.h"
#include "os/files.h"

namespace kavo::cmd {
namespace {

constexpr const char* kMissing = "falta la contraseña de la red";

// The first line of `text`, less its line end.
Result<std::string> firstLine(const std::string& text) {
  std::istringstream in(text);
  return readPasswordLine(in);
}

Result<std::string> fromFile(const std::string& path) {
  auto content = os::readFile(path);
  if (!content) return errorf("-password-file: {}", content.error());
  // Windows editors and PowerShell's UTF-8 start the file with a byte order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content->starts_with(kByteOrderMark)) content->erase(0, kByteOrderMark.size());
  auto line = firstLine(*content);
  if (!line) return Error(kMissing);
  return line;
}

Result<std::string> fromStdin(Cli& cli) {
  if (!cli.in) return Error(kMissing);
  auto line = readPasswordLine(*cli.in);
  if (!line) return errorf("-password-stdin: {}", line.error());
  return line;
}

Result<std::string> asked(Cli& cli, const joinOpts& j) {
  if (!cli.askSecret) return errorf("{}: usa -password-file o -password-stdin", kMissing);
  auto answer = cli.askSecret(
      "Contraseña de la red «" + j.network + "»",
      j.create ? "La red se crea con esta contraseña." : "La misma que en los demás equipos de la red.");
  if (!answer) return answer.error();
  if (!*answer) return Error(kMissing);
  return std::move(**answer);
}

}  // namespace

Result<void> readNetworkPassword(Cli& cli, joinOpts& j, const networkPasswordSource& src) {
  const int given = !j.password.empty() + !src.file.empty() + src.fromStdin;
  if (given > 1) return Error("usa solo una de -password, -password-file y -password-stdin");
  if (!j.password.empty()) return ok();
  auto password = !src.file.empty() ? fromFile(src.file) : src.fromStdin ? fromStdin(cli) : asked(cli, j);
  if (!password) return password.error();
  if (password->empty()) return Error(kMissing);
  j.password = std::move(*password);
  return ok();
}

}  // namespace kavo::cmd
