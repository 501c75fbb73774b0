#include "cmd/kavo/local.h"
#include "os/shell.h"

namespace kavo::cmd {

// xdg-open runs in the background with its output discarded, so the viewer opens without this
// process waiting for the browser; the address travels as an argument, never as shell text.
void openViewer(const std::string& url) {
  if (!canOpenViewer()) return;
  (void)os::runHidden("sh", {"-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", url});
}

}  // namespace kavo::cmd
