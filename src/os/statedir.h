#pragma once
// Where the state directory (config.json, admin.key, the log) is, and locking it down to the system
// and the administrators.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/shell.h"

namespace kavo::os {

// The default state directory: "SolvaneVPN" in the folder named by the environment variable
// ProgramData on Windows, /var/lib/solvane-vpn on Linux.
std::string defaultStateDir();

// The Windows rule on its own: `programData` + "\SolvaneVPN", or "C:\ProgramData\SolvaneVPN" when
// `programData` is empty.
std::string windowsStateDir(std::string_view programData);

// Creates `dir` (UTF-8) with its parents when missing and restricts it: on Windows, icacls removes
// inheritance and grants full control, inherited by files and subfolders, to the local system
// account and the Administrators group only; on Linux the folder becomes mode 0700 and no tool
// runs. Reports nothing: a failure leaves the folder as it was, and so does checkStateDir's
// refusal.
void protectStateDir(const std::string& dir, ShellRunner& runner);
void protectStateDir(const std::string& dir);

// On Linux, refuses a state directory that another user owns or may write to (its group or
// others may write, or it is another user's link), since a file or a link planted in it could
// take what the node writes there or feed it what it reads; a directory that does not exist yet
// passes, as it will be made owner-only. Always passes on Windows, whose access list is set at
// installation.
Result<void> checkStateDir(const std::string& dir);

// The icacls arguments that set that access list on `dir`.
std::vector<std::string> stateDirAclArgs(const std::string& dir);

}  // namespace kavo::os
