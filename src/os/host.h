#pragma once
// The machine the program runs on.

#include <string>

#include "base/error.h"

namespace kavo::os {

// True in the Windows build; code outside src/os picks the Windows form of a behaviour with it.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The operating system's word, as the coordination server is told it at a join.
inline constexpr const char* kSystemName = kWindows ? "windows" : "linux";

// The computer's host name.
Result<std::string> hostName();

}  // namespace kavo::os
