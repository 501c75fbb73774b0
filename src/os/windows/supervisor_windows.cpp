// Windows services talk to the service control manager instead (cmd/kavo/windows/scm_windows.cpp).

#include "os/supervisor.h"

namespace kavo::os {

void notifyReady() {}

Result<void> notifyTo(const std::string&, std::string_view) {
  return Error("no hay notificación de systemd en este sistema");
}

bool stderrIsJournal() {
  return false;
}

}  // namespace kavo::os
