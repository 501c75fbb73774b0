// kavo viewer: opens the running node's viewer in a browser window.

#include "base/flags.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

Result<void> cmdViewer(Cli& cli, std::span<const std::string> args) {
  auto o = parseCommonFlags(cli, "viewer", args);
  if (!o) return o.error();
  if (!getState(*o)) return Error(kServiceNotRunning);
  openViewer("http://" + o->ui + "/");
  return ok();
}

}  // namespace kavo::cmd
