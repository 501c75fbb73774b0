#pragma once
// The machine the program runs on.

#include <string>

#include "base/error.h"
#include "base/platform.h"

namespace kavo::os {

// The operating system's word, as the coordination server is told it at a join.
inline constexpr const char* kSystemName = kWindows ? "windows" : "linux";

// The computer's host name.
Result<std::string> hostName();

}  // namespace kavo::os
