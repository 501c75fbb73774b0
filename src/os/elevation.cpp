#include "os/elevation.h"

namespace kavo::os {

Result<void> elevatedOrWith(bool elevated, const Relauncher& relaunch, std::string_view command,
                            const std::vector<std::string>& args, const ElevatedAction& action) {
  if (elevated) return action(args);
  // The elevated copy runs the same command with the same arguments, e.g. "install -quiet".
  std::vector<std::string> relaunchArgs{std::string(command)};
  relaunchArgs.insert(relaunchArgs.end(), args.begin(), args.end());
  const auto exitCode = relaunch(relaunchArgs);
  if (!exitCode) return exitCode.error();
  // The copy has already shown its own failure; only its success or failure is passed on.
  if (*exitCode != 0) return errSilentExit;
  return ok();
}

Result<void> elevatedOr(std::string_view command, const std::vector<std::string>& args,
                        const ElevatedAction& action) {
  return elevatedOrWith(isElevated(), relaunchElevated, command, args, action);
}

}  // namespace kavo::os
