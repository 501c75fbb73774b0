#include <winsock2.h>

#include <windows.h>

#include "net/errors.h"
#include "net/sock.h"

namespace kavo::net {

Result<void> socketsReady() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return osError("iniciando Winsock", started);
  return ok();
}

// Winsock's blocking calls are overlapped I/O underneath: cancelling the handle's pending I/O
// makes them return (shutdown does not wake a blocked receive on Windows).
void SocketHandle::wakeBlocked() {
  CancelIoEx(reinterpret_cast<HANDLE>(native_), nullptr);
}

Result<void> SocketHandle::release(Native native) {
  if (closesocket(static_cast<SOCKET>(native)) != 0) return osError("cerrando el socket", WSAGetLastError());
  return ok();
}

}  // namespace kavo::net
