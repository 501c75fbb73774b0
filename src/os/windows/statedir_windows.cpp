#include <filesystem>
#include <system_error>

#include "os/statedir.h"
#include "os/windows/winutil.h"

namespace kavo::os {

void protectStateDir(const std::string& dir, ShellRunner& runner) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(widen(dir)), ignored);
  (void)runner.run("icacls", stateDirAclArgs(dir));
}

}  // namespace kavo::os
