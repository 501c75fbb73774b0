#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/host.h"

namespace kavo::os {

Result<std::string> hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return errorf("no se puede leer el nombre del equipo: {}", std::strerror(errno));
  return std::string(buf);
}

}  // namespace kavo::os
