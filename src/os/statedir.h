#pragma once
// Locking the state directory (config.json, admin.key, the log) down to the system and the
// administrators.

#include <string>

#include "os/shell.h"

namespace kavo::os {

// Creates `dir` (UTF-8) with its parents when missing and restricts it: on Windows, icacls removes
// inheritance and grants full control, inherited by files and subfolders, to the local system
// account and the Administrators group only; on Linux the folder becomes mode 0700 and no tool
// runs. Reports nothing: a failure leaves the folder as it was.
void protectStateDir(const std::string& dir, ShellRunner& runner);
void protectStateDir(const std::string& dir);

// The icacls arguments that set that access list on `dir`.
std::vector<std::string> stateDirAclArgs(const std::string& dir);

}  // namespace kavo::os
