#pragma once
// Telling whether this process runs as a Windows service.

#include "base/error.h"

namespace kavo::os {

// Windows: true when the service control manager started this process, that is when its parent
// is services.exe running in session 0 (services live in session 0, interactive users never do).
// An error when the process list cannot be read. Linux: always false.
Result<bool> isWindowsService();

}  // namespace kavo::os
