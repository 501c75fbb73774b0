#include "os/service.h"

namespace kavo::os {

Result<bool> isWindowsService() {
  return false;
}

}  // namespace kavo::os
