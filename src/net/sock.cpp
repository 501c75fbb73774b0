#include "net/sock.h"

#include "net/syscalls.h"

#include <chrono>
#include <thread>

namespace kavo::net {

Result<void> SocketHandle::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ok();
  if (native_ == kInvalid) return ok();
  // A thread may pass its closed check just before the flag is set and enter the kernel just after
  // the wake-up, so wake again until every Use has ended.
  for (;;) {
    wakeBlocked();
    if (inUse_.try_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto released = release(native_);
  inUse_.unlock();
  return released;
}

AddrPort socketName(SocketHandle& handle, bool peer) {
  SocketHandle::Use use(handle);
  if (!use) return {};
  sockaddr_storage sa{};
  socklen len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  int rc = peer ? ::getpeername(nativeOf(use), p, &len) : ::getsockname(nativeOf(use), p, &len);
  return rc == 0 ? fromSockaddr(p) : AddrPort();
}

}  // namespace kavo::net
