#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/errors.h"
#include "net/sock.h"

namespace kavo::net {

Result<void> socketsReady() {
  return ok();
}

// shutdown wakes every thread blocked in recv, send or poll on the socket, even an unconnected
// UDP one (the call then reports ENOTCONN, which does not matter here).
void SocketHandle::wakeBlocked() {
  ::shutdown(static_cast<int>(native_), SHUT_RDWR);
}

Result<void> SocketHandle::release(Native native) {
  if (::close(static_cast<int>(native)) != 0) return osError("cerrando el socket", errno);
  return ok();
}

}  // namespace kavo::net
