#include <unistd.h>

#include "os/elevation.h"

namespace kavo::os {

bool isElevated() {
  return ::geteuid() == 0;
}

// There is no elevation prompt to ask: a command that needs root fails with the same words as on
// Windows.
Result<int> relaunchElevated(const std::vector<std::string>&) {
  return Error("hay que ejecutarlo como administrador (root)");
}

}  // namespace kavo::os
