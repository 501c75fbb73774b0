#pragma once
// The program started without a command (a double-click): whatever brings the user to the viewer.

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "cmd/kavo/app.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

// What the default launch talks to; the program's own is the service at the default viewer
// address and the commands of this program.
struct launchDeps {
  std::function<Result<panelState>()> getState;
  std::function<Result<panelState>(std::chrono::milliseconds wait)> waitPanel;
  std::function<bool()> serviceInstalled;
  std::function<Result<void>()> startService;  // through the elevation prompt
  std::function<Result<void>()> install;       // kavo install
  std::function<void()> setPassword;           // kavo set-password; its outcome does not matter
  std::function<void(const std::string& url)> openViewer;
};

// Offers to install, start or update the service, asks for a viewer password when the service has
// none, and opens the viewer. Declining a question ends quietly with success.
Result<void> defaultLaunch(Cli& cli, const launchDeps& deps);

Result<void> cmdDefault(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
