#include "cmd/kavo/setpassword.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/flags.h"
#include "client/panel_password.h"
#include "cmd/kavo/local.h"
#include "os/console.h"
#include "os/elevation.h"
#include "os/files.h"

namespace kavo::cmd {
namespace {

constexpr const char* kHeading = "Contraseña del visor de Solvane VPN";
constexpr const char* kPasswordSaved = "Contraseña del visor guardada.";
constexpr const char* kDescription =
    "Esta contraseña protege la lista de equipos de la red en este ordenador.";

struct adminPassword {
  std::string password;
  template <class F>
  void fields(F& f) {
    f("password", password);
  }
};

std::string withoutLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Paths are UTF-8 on every platform; std::filesystem reads a plain string in the ANSI code page
// on Windows.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Result<std::string> readPasswordFile(const std::string& path) {
  auto content = os::readFile(path);
  std::error_code ignored;
  std::filesystem::remove(fsPath(path), ignored);
  if (!content) return content.error();
  return withoutLineEnds(std::move(*content));
}

Result<std::string> readPasswordLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline sets eof without failbit when a last line has no line end: that line counts.
  if (in.fail() && line.empty()) return Error("no hay contraseña en la entrada estándar (EOF)");
  return withoutLineEnds(std::move(line));
}

Result<void> applyPassword(const opts& o, const std::string& password) {
  if (auto valid = client::HashPanelPassword(password); !valid) return valid.error();
  if (!getState(o)) return client::SetPanelPasswordOffline(o.state, password);
  auto api = newLocal(o, true);
  if (!api) return api.error();
  const adminPassword body{password};
  return api->do_<adminPassword, none>("POST", "/api/admin/password", &body, nullptr);
}

Result<void> setPassword(Cli& cli, const opts& o, const PromptFn& prompt) {
  for (;;) {
    auto answer = prompt(kHeading, kDescription);
    if (!answer) return answer.error();
    if (!*answer) return ok();
    if (auto applied = applyPassword(o, **answer); !applied) {
      cli.msgBox("No se pudo guardar la contraseña: " + applied.error().message(), os::kBoxInfo);
      continue;
    }
    cli.msgBox(kPasswordSaved, os::kBoxInfo);
    return ok();
  }
}

Result<std::optional<std::string>> givenPassword(const passwordSource& source, std::istream& in) {
  if (!source.file.empty()) return readPasswordFile(source.file);
  if (source.fromStdin) return readPasswordLine(in);
  return std::optional<std::string>();
}

Result<void> setPasswordAction(Cli& cli, const opts& o, const passwordSource& source, std::istream& in,
                               const PromptFn& prompt) {
  auto given = givenPassword(source, in);
  if (!given) return given.error();
  if (!*given) return setPassword(cli, o, prompt);
  if (auto r = applyPassword(o, **given); !r) return r;
  // Given from a file or a pipe, the password is set without a dialog: the line says it took.
  cli.out << kPasswordSaved << '\n' << std::flush;
  return ok();
}

Result<void> cmdSetPassword(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("set-password");
  opts o;
  commonFlags(fs, o);
  passwordSource source;
  fs.boolVar(source.fromStdin, "password-stdin", false, "leer la contraseña de la entrada estándar");
  fs.stringVar(source.file, "password-file", "", "fichero con la contraseña (se borra al leerlo)");
  if (auto r = parseFlags(cli, fs, args); !r) return r;
  // An elevated copy would not see this process's standard input.
  if (source.fromStdin && !os::isElevated()) return Error(kStdinNeedsElevation);
  return os::elevatedOr("set-password", std::vector<std::string>(args.begin(), args.end()),
                        [&](const std::vector<std::string>&) {
                          return setPasswordAction(cli, o, source, std::cin, promptPassword);
                        });
}

}  // namespace kavo::cmd
