// TCP system calls on Windows: blocking sockets with per-call SO_RCVTIMEO/SO_SNDTIMEO for
// deadlines, since closing cancels blocked Winsock calls but cannot wake select(); connecting
// waits in short select() slices so a cancel is noticed quickly.
#include <winsock2.h>

#include <windows.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/errors.h"
#include "net/sock.h"
#include "net/syscalls.h"
#include "net/tcp.h"

namespace kavo::net {
namespace {

constexpr auto kConnectSlice = std::chrono::milliseconds(50);

Error timeoutIn(std::string_view what) {
  return errorf("{}: {}", what, errTimeout);
}

// Sets `option` (SO_RCVTIMEO or SO_SNDTIMEO) for a call that must end by `deadline`; false when
// the deadline has already passed.
bool applyDeadline(SOCKET s, int option, Deadline deadline) {
  DWORD ms = 0;  // 0: no time-out
  if (deadline != kNoDeadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    ms = static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
  }
  (void)setOption(s, SOL_SOCKET, option, ms);  // the call still ends when the socket closes
  return true;
}

void setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
}

}  // namespace

Result<std::shared_ptr<SocketHandle>> openStreamSocket(int family, std::string_view what) {
  return openSocket(family, SOCK_STREAM, what);
}

Result<void> connectWithin(const SocketHandle::Use& use, const SocketHandle& handle,
                           const sockaddr_storage& to, socklen toLen, Deadline deadline,
                           std::string_view what) {
  SOCKET s = nativeOf(use);
  setBlocking(s, false);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return osError(what, WSAGetLastError());
    for (;;) {
      if (handle.closed()) return errClosed;
      auto slice = kConnectSlice;
      if (deadline != kNoDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return timeoutIn(what);
        slice = std::min(slice, left);
      }
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{0, static_cast<long>(std::chrono::microseconds(slice).count())};
      int n = ::select(0, nullptr, &writable, &failed, &tv);
      if (n == SOCKET_ERROR) return osError(what, WSAGetLastError());
      if (n == 0) continue;
      if (FD_ISSET(s, &failed)) {
        int err = 0;
        (void)getOption(s, SOL_SOCKET, SO_ERROR, err);  // err stays 0 if even this fails
        return osError(what, err != 0 ? err : WSAECONNREFUSED);
      }
      break;
    }
  }
  setBlocking(s, true);
  return ok();
}

SocketHandle::Native acceptOne(NativeSocket listener) {
  SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle::Native>(s);
}

// A connection that was reset while queued: wait for the next one.
bool acceptAgain(int code) {
  return code == WSAECONNRESET;
}

Result<size_t> TcpStream::read(std::span<uint8_t> buf) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (!applyDeadline(nativeOf(use), SO_RCVTIMEO, readDeadline_.load())) return timeoutIn("tcp: leyendo");
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  int n = ::recv(nativeOf(use), reinterpret_cast<char*>(buf.data()), len, 0);
  if (handle_->closed()) return errClosed;
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return errEof();
  return osError("tcp: leyendo", WSAGetLastError());
}

Result<void> TcpStream::write(ByteView data) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  while (!data.empty()) {
    if (!applyDeadline(nativeOf(use), SO_SNDTIMEO, writeDeadline_.load()))
      return timeoutIn("tcp: escribiendo");
    int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int n = ::send(nativeOf(use), reinterpret_cast<const char*>(data.data()), len, 0);
    if (handle_->closed()) return errClosed;
    if (n == SOCKET_ERROR) return osError("tcp: escribiendo", WSAGetLastError());
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> TcpStream::setKeepAlive(std::chrono::seconds period) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  ka.keepaliveinterval = ka.keepalivetime;
  DWORD returned = 0;
  if (WSAIoctl(nativeOf(use), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr) !=
      0)
    return osError("tcp: activando keep-alive", WSAGetLastError());
  return ok();
}

}  // namespace kavo::net
