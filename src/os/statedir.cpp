#include "os/statedir.h"

namespace kavo::os {

std::string windowsStateDir(std::string_view programData) {
  if (programData.empty()) return "C:\\ProgramData\\SolvaneVPN";
  return std::string(programData) + "\\SolvaneVPN";
}

std::vector<std::string> stateDirAclArgs(const std::string& dir) {
  // By SID, so that the names work on a Windows in any language.
  return {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
}

void protectStateDir(const std::string& dir) {
  SystemShellRunner runner;
  protectStateDir(dir, runner);
}

}  // namespace kavo::os
