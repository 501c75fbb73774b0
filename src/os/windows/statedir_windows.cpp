#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "os/statedir.h"
#include "os/winutil.h"

namespace kavo::os {

std::string defaultStateDir() {
  // The wide form: the narrow environment is in the ANSI code page, not UTF-8.
  const wchar_t* programData = _wgetenv(L"ProgramData");
  return windowsStateDir(programData ? narrow(programData) : "");
}

Result<void> checkStateDir(const std::string&) {
  return ok();
}

void protectStateDir(const std::string& dir, ShellRunner& runner) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(widen(dir)), ignored);
  (void)runner.run("icacls", stateDirAclArgs(dir));
}

}  // namespace kavo::os
