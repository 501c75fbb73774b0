#pragma once
// The platform's side of installSystem (install_windows.cpp, install_linux.cpp).

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/kavo/install.h"

namespace kavo::cmd::platform {

std::string env(const char* name);
Result<std::string> executablePath();
Result<void> writeUninstallKey(const std::vector<registryValue>& values);
void deleteUninstallKey();
Result<void> startDetachedCmd(const std::string& commandLine);

}  // namespace kavo::cmd::platform
