#include "os/shell.h"

namespace kavo::os {

std::string outputOf(const Error& err) {
  const auto* failure = errorAs<ProcessFailure>(err);
  return failure ? failure->output : std::string();
}

Error exitStatusError(int code, std::string output) {
  return Error::withDetail(ProcessFailure{code, std::move(output)}, fmt::format("código de salida {}", code));
}

Result<std::string> SystemShellRunner::run(const std::string& program, const std::vector<std::string>& args) {
  return runHidden(program, args);
}

}  // namespace kavo::os
