#include <winsock2.h>

#include <windows.h>

#include "net/errors.h"
#include "net/sock.h"
#include "net/syscalls.h"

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

Result<std::shared_ptr<SocketHandle>> openSocket(int family, int type, std::string_view what) {
  if (auto ready = socketsReady(); !ready) return ready.error();
  const int protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return osError(what, WSAGetLastError());
  return std::make_shared<SocketHandle>(static_cast<SocketHandle::Native>(s));
}

void closeNative(SocketHandle::Native socket) {
  closesocket(static_cast<SOCKET>(socket));
}

}  // namespace kavo::net
