// Whether the viewer can be shown here, and the order in which it looks for a browser on Windows
// (tested on every platform).

#include <cstdlib>

#include "base/platform.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

bool canOpenViewer() {
  if (kWindows) return true;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

std::vector<browserLaunch> browserCandidates(const std::string& url,
                                             const std::function<std::string(const char* name)>& env) {
  std::vector<std::string> bases;
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432", "LOCALAPPDATA"}) {
    if (std::string dir = env(name); !dir.empty()) bases.push_back(std::move(dir));
  }
  // Edge and Chrome open the page as an application window, without the browser's controls.
  const std::vector<std::string> appWindow = {"--app=" + url, "--window-size=1100,760"};
  const struct {
    const char* path;
    std::vector<std::string> args;
  } browsers[] = {
      {"Microsoft\\Edge\\Application\\msedge.exe", appWindow},
      {"Google\\Chrome\\Application\\chrome.exe", appWindow},
      {"Mozilla Firefox\\firefox.exe", {url}},
  };
  std::vector<browserLaunch> out;
  for (const auto& b : browsers) {
    for (const auto& base : bases) out.push_back({base + "\\" + b.path, b.args});
  }
  return out;
}

}  // namespace kavo::cmd
