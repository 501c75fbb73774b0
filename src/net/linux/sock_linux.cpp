#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/errors.h"
#include "net/sock.h"
#include "net/syscalls.h"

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

Result<std::shared_ptr<SocketHandle>> openSocket(int family, int type, std::string_view what) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError(what, errno);
  return std::make_shared<SocketHandle>(fd);
}

void closeNative(SocketHandle::Native socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace kavo::net
