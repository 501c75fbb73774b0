#pragma once
// Running the system's own tools (netsh, icacls, ip, powershell.exe) without a window and
// collecting what they print.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavo::os {

// The detail carried by the error of a program that ran but failed: its exit code and what it
// printed. Callers that need the output of a failed run read it with outputOf.
struct ProcessFailure {
  int exitCode = 0;
  std::string output;  // runHidden: standard output and error; powershell: standard error
};

// What a failed run printed (empty when the program could not be started).
std::string outputOf(const Error& err);

// The error of a program that ended with a non-zero exit code (used by the platform backends).
Error exitStatusError(int code, std::string output);

// Starts `program`, found on the executable search path, with `args` as separate arguments and no
// window; waits for it and returns standard output and standard error together, in UTF-8 (on
// Windows decoded from the console's OEM code page, in which netsh and icacls write). A start
// failure or a non-zero exit status is an error; in the second case the output travels in the
// error (outputOf).
Result<std::string> runHidden(const std::string& program, const std::vector<std::string>& args);

// Runs a PowerShell script without a window, passed as -EncodedCommand so that any text (accents,
// «») arrives unchanged, and returns its standard output. On failure the script's standard error
// travels in the error (outputOf) but not in its message.
Result<std::string> powershell(std::string_view script);

// The seam between the code that drives system tools and the tools themselves, so that tests can
// record the argument lists instead of changing the machine.
class ShellRunner {
 public:
  virtual ~ShellRunner() = default;
  // Same contract as runHidden.
  virtual Result<std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The runner that really starts programs, through runHidden.
class SystemShellRunner final : public ShellRunner {
 public:
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace kavo::os
