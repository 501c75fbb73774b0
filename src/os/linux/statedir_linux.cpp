#include <sys/stat.h>

#include <cerrno>

#include "os/statedir.h"

namespace kavo::os {

std::string defaultStateDir() {
  return "/var/lib/solvane-vpn";
}

void protectStateDir(const std::string& dir, ShellRunner&) {
  // Make each missing component owner-only, then the folder itself, which may already exist with
  // a wider mode.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace kavo::os
