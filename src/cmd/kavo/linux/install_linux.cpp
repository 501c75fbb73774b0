// Linux has no uninstall entry and no self-removing program folder; the environment is UTF-8.

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cmd/kavo/install_platform.h"

namespace kavo::cmd::platform {

// getenv returns null for an unset variable, and a std::string must not be built from null; unset
// and empty therefore look the same to callers.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The kernel keeps this link pointing at the running binary, however the program was started.
Result<std::string> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errorf("no se puede saber la ruta del programa: {}", ec.message());
  return path.string();
}

// An error rather than a silent success, so the caller learns nothing was recorded.
Result<void> writeUninstallKey(const std::vector<registryValue>&) {
  return Error("no hay lista de programas instalados en este sistema");
}

void deleteUninstallKey() {}

Result<void> startDetachedCmd(const std::string&) {
  return Error("no se pueden lanzar órdenes de cmd.exe en este sistema");
}

}  // namespace kavo::cmd::platform
