#include "os/statedir.h"

namespace kavo::os {

std::vector<std::string> stateDirAclArgs(const std::string& dir) {
  // By SID, so that the names work on a Windows in any language.
  return {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
}

void protectStateDir(const std::string& dir) {
  SystemShellRunner runner;
  protectStateDir(dir, runner);
}

}  // namespace kavo::os
