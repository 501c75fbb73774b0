#include "cmd/kavo/setpassword.h"
#include "os/shell.h"

namespace kavo::cmd {

Result<Answer> promptSecret(const std::string& heading, const std::string& text) {
  return dialogAnswer(os::powershell(secretDialogScript(heading, text)));
}

Result<Answer> promptPassword(const std::string& heading, const std::string& text) {
  return dialogAnswer(os::powershell(passwordDialogScript(heading, text)));
}

}  // namespace kavo::cmd
