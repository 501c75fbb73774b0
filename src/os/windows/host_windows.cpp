/*
 * Reads the computer's DNS host name and returns it as narrow text, or an error with the system's
 * reason.
 */
#include <windows.h>

#include "os/host.h"
#include "os/winutil.h"

namespace kavo::os {

Result<std::string> hostName() {
  wchar_t buf[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size))
    return errorf("no se puede leer el nombre del equipo: {}", windowsError(GetLastError()));
  // On success `size` is the length without the terminating NUL.
  return narrow(std::wstring_view(buf, size));
}

}  // namespace kavo::os
