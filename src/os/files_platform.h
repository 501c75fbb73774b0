#pragma once
// What os/files.cpp needs from each platform's backend (files_linux.cpp, files_windows.cpp).

#include <string>

#include "base/error.h"

namespace kavo::os {

extern const char kSeparator;
bool isSeparator(char c);

// True when `path` names an existing folder.
bool isDirectory(const std::string& path);

// Creates the folder `path` (owner-only where modes exist); its parent must exist.
Result<void> makeOneDir(const std::string& path);

}  // namespace kavo::os
