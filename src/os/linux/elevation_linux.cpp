#include <unistd.h>

#include "os/elevation.h"

namespace kavo::os {

namespace {
const char* const kNeedsRoot = "hay que ejecutarlo como administrador (root)";
}

bool isElevated() {
  return ::geteuid() == 0;
}

Result<int> relaunchElevated(const std::vector<std::string>&) {
  return Error(kNeedsRoot);
}

Result<void> elevatedOr(std::string_view, const std::vector<std::string>& args,
                        const ElevatedAction& action) {
  if (isElevated()) return action(args);
  return Error(kNeedsRoot);
}

}  // namespace kavo::os
