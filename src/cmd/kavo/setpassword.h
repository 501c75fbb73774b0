#pragma once
// The viewer password from the command line: kavo set-password with -password-file,
// -password-stdin or a dialog, handed to the running node or, when none answers, written into
// config.json; and the two password dialogs that installation and uninstallation use too.

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/kavo/app.h"

namespace kavo::cmd {

// A password the user typed, or none when the user cancelled.
using Answer = std::optional<std::string>;

Result<void> cmdSetPassword(Cli& cli, std::span<const std::string> args);

// The refusal of -password-stdin outside an elevated console: an elevated copy would not see this
// process's standard input.
inline constexpr const char* kStdinNeedsElevation =
    "con -password-stdin hay que ejecutar la consola como administrador (root)";

// What set-password does once elevated: the file wins over standard input, which wins over the
// dialog.
struct passwordSource {
  std::string file;
  bool fromStdin = false;
};
// The password the options give: the file's (deleted once read), else standard input's first
// line; none when neither is given, and the caller asks.
Result<std::optional<std::string>> givenPassword(const passwordSource& source, std::istream& in);
using PromptFn = std::function<Result<Answer>(const std::string& heading, const std::string& text)>;
Result<void> setPasswordAction(Cli& cli, const opts& o, const passwordSource& source, std::istream& in,
                               const PromptFn& prompt);

// The dialog loop: asks (promptPassword) until the password is stored or the user cancels.
Result<void> setPassword(Cli& cli, const opts& o, const PromptFn& prompt);

// Validates the password, then hands it to the node at o.ui (POST "/api/admin/password") or,
// when none answers there, stores it in config.json of o.state.
Result<void> applyPassword(const opts& o, const std::string& password);

// The file's content less its trailing line ends; the file is deleted whether or not it could be
// read.
Result<std::string> readPasswordFile(const std::string& path);

// One line of `in` less its trailing line ends; a stream that ends before any text is an error.
Result<std::string> readPasswordLine(std::istream& in);

// The one-field dialog asking for an existing password, and the two-field dialog asking for a
// new one twice (at least 6 characters). Windows: Windows Forms through PowerShell. Linux: the
// terminal, without echo.
Result<Answer> promptSecret(const std::string& heading, const std::string& text);
Result<Answer> promptPassword(const std::string& heading, const std::string& text);

// The dialog scripts with the heading and the text filled in.
std::string secretDialogScript(std::string_view heading, std::string_view text);
std::string passwordDialogScript(std::string_view heading, std::string_view text);

// `s` as a PowerShell single-quoted literal.
std::string psLiteral(std::string_view s);

// The outcome of a dialog script run: its Base64 answer on exit code 0, no answer on exit code 1,
// "no se pudo mostrar la ventana de contraseña: …" otherwise.
Result<Answer> dialogAnswer(const Result<std::string>& run);

// The dialog's standard output: a byte order mark and surrounding white space are dropped; empty
// is no answer; anything but Base64 is "respuesta inesperada de la ventana de contraseña".
Result<Answer> decodePSPassword(std::string_view output);

}  // namespace kavo::cmd
