// The registration of the service "SolvaneVPN" with its description and recovery settings, in
// the order the service control manager is asked.

#include "cmd/kavo/service.h"
#include "os/winquote.h"

namespace kavo::cmd {

std::string serviceCommandLine(const std::string& exe, const std::string& server) {
  std::string line = os::quoteWindowsArg(exe) + " service";
  if (!server.empty()) line += " -server " + os::quoteWindowsArg(server);
  return line;
}

Result<void> registerServiceWith(serviceConfig& scm, const std::string& exe, const std::string& server) {
  const std::string commandLine = serviceCommandLine(exe, server);
  if (scm.exists()) {
    if (auto r = scm.update(commandLine, kServiceDisplayName); !r)
      return errorf("actualizando el servicio: {}", r.error());
    if (auto r = scm.setDescription(kServiceDescription); !r)
      return errorf("actualizando el servicio: {}", r.error());
  } else {
    if (auto r = scm.create(commandLine, kServiceDisplayName); !r)
      return errorf("creando el servicio: {}", r.error());
    if (auto r = scm.setDescription(kServiceDescription); !r)
      return errorf("creando el servicio: {}", r.error());
  }
  (void)scm.setRecoveryActions(kRecoveryActions);
  (void)scm.setFailureActionsFlag(true);
  return ok();
}

}  // namespace kavo::cmd
