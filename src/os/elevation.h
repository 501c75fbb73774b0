#pragma once
// Administrator rights: asking whether this process has them and, for an administrative command,
// running the command again elevated.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavo::os {

// The error of a process that must end with exit code 1 and show nothing more: the elevated copy
// has already told the user what happened. Compare with errorIs.
inline const Error errSilentExit{"salida silenciosa"};

// Windows: the process token reports elevation. Linux: the effective user id is 0.
bool isElevated();

// Windows: runs this executable again with `args` through the elevation prompt and waits for it
// without a time limit; returns its exit code. A refused prompt and any other failure are errors
// (the exit code is then taken as 1). Linux has no elevation prompt: always an error.
Result<int> relaunchElevated(const std::vector<std::string>& args);

using ElevatedAction = std::function<Result<void>(const std::vector<std::string>& args)>;

// Runs `action` with `args` here when the process is elevated. Otherwise, on Windows, runs
// `command` followed by `args` in an elevated copy: success when it exits with 0, errSilentExit
// for any other exit code. On Linux a process without root fails instead.
Result<void> elevatedOr(std::string_view command, const std::vector<std::string>& args,
                        const ElevatedAction& action);

// elevatedOr with the elevation state and the relaunch given, so that tests can drive both paths.
using Relauncher = std::function<Result<int>(const std::vector<std::string>& args)>;
Result<void> elevatedOrWith(bool elevated, const Relauncher& relaunch, std::string_view command,
                            const std::vector<std::string>& args, const ElevatedAction& action);

}  // namespace kavo::os
