#include <cstdlib>

#include "cmd/kavo/local.h"
#include "os/shell.h"

namespace kavo::cmd {

// xdg-open runs in the background with its output discarded, so the viewer opens without this
// process waiting for the browser; the address travels as an argument, never as shell text.
// Without a desktop session there is no window to open it in (and xdg-open would fall back to a
// text browser with no terminal to draw on), so nothing is started.
bool openViewer(const std::string& url) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  (void)os::runHidden("sh", {"-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", url});
  return true;
}

}  // namespace kavo::cmd
