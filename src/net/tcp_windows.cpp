// TCP on Windows: blocking sockets with per-call SO_RCVTIMEO/SO_SNDTIMEO for deadlines, since
// closing cancels blocked Winsock calls but cannot wake select(); connecting waits in short
// select() slices so a cancel is noticed quickly.
#include <winsock2.h>

#include <windows.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/tcp.h"

namespace kavo::net {
namespace {

constexpr auto kConnectSlice = std::chrono::milliseconds(50);

SOCKET sock(const SocketHandle::Use& use) {
  return static_cast<SOCKET>(use.native());
}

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
  setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
  return true;
}

void setNoDelay(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
}

Result<std::shared_ptr<SocketHandle>> newSocket(int family, std::string_view what) {
  if (auto ready = socketsReady(); !ready) return ready.error();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return osError(what, WSAGetLastError());
  return std::make_shared<SocketHandle>(static_cast<SocketHandle::Native>(s));
}

AddrPort socketName(const std::shared_ptr<SocketHandle>& h, bool peer) {
  SocketHandle::Use use(*h);
  if (!use) return {};
  sockaddr_storage sa{};
  int len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  int rc = peer ? getpeername(sock(use), p, &len) : getsockname(sock(use), p, &len);
  return rc == 0 ? fromSockaddr(p) : AddrPort();
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpConnector::connect(const AddrPort& to, Deadline deadline) {
  std::string what = fmt::format("tcp: conectando con {}", to);
  sockaddr_storage sa;
  socklen salen = toSockaddr(to, sa);
  if (salen == 0) return errorf("{}: dirección no válida", what);
  auto handle = newSocket(sa.ss_family, what);
  if (!handle) return handle.error();
  if (!track(*handle)) return errClosed;
  struct Untrack {
    TcpConnector* c;
    ~Untrack() { c->untrack(); }
  } untrack{this};

  SocketHandle::Use use(**handle);
  if (!use) return errClosed;
  SOCKET s = sock(use);
  setBlocking(s, false);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return osError(what, WSAGetLastError());
    for (;;) {
      if ((*handle)->closed()) return errClosed;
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
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        return osError(what, err != 0 ? err : WSAECONNREFUSED);
      }
      break;
    }
  }
  setBlocking(s, true);
  setNoDelay(s);
  return std::unique_ptr<TcpStream>(new TcpStream(*handle));
}

Result<size_t> TcpStream::read(std::span<uint8_t> buf) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (!applyDeadline(sock(use), SO_RCVTIMEO, readDeadline_.load())) return timeoutIn("tcp: leyendo");
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  int n = ::recv(sock(use), reinterpret_cast<char*>(buf.data()), len, 0);
  if (handle_->closed()) return errClosed;
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return errEof();
  return osError("tcp: leyendo", WSAGetLastError());
}

Result<void> TcpStream::write(ByteView data) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  while (!data.empty()) {
    if (!applyDeadline(sock(use), SO_SNDTIMEO, writeDeadline_.load())) return timeoutIn("tcp: escribiendo");
    int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int n = ::send(sock(use), reinterpret_cast<const char*>(data.data()), len, 0);
    if (handle_->closed()) return errClosed;
    if (n == SOCKET_ERROR) return osError("tcp: escribiendo", WSAGetLastError());
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> TcpStream::closeWrite() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (::shutdown(sock(use), SD_SEND) != 0) return osError("tcp: cerrando la escritura", WSAGetLastError());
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
  if (WSAIoctl(sock(use), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr) != 0)
    return osError("tcp: activando keep-alive", WSAGetLastError());
  return ok();
}

AddrPort TcpStream::localAddr() const {
  return socketName(handle_, false);
}
AddrPort TcpStream::remoteAddr() const {
  return socketName(handle_, true);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const AddrPort& local, int backlog) {
  std::string what = fmt::format("tcp: no se puede escuchar en {}", local);
  sockaddr_storage sa;
  socklen salen = toSockaddr(local, sa);
  if (salen == 0) return errorf("{}: dirección no válida", what);
  auto handle = newSocket(sa.ss_family, what);
  if (!handle) return handle.error();
  SOCKET s = static_cast<SOCKET>(SocketHandle::Use(**handle).native());
  // Windows lets a second socket bind a port in use unless told otherwise.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), salen) != 0 || ::listen(s, backlog) != 0)
    return osError(what, WSAGetLastError());
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*handle)));
}

Result<std::unique_ptr<TcpStream>> TcpListener::accept() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  for (;;) {
    SOCKET s = ::accept(sock(use), nullptr, nullptr);
    if (handle_->closed()) {
      if (s != INVALID_SOCKET) closesocket(s);
      return errClosed;
    }
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      setNoDelay(s);
      return std::unique_ptr<TcpStream>(
          new TcpStream(std::make_shared<SocketHandle>(static_cast<SocketHandle::Native>(s))));
    }
    if (WSAGetLastError() == WSAECONNRESET) continue;
    return osError("tcp: aceptando", WSAGetLastError());
  }
}

AddrPort TcpListener::localAddr() const {
  return socketName(handle_, false);
}

}  // namespace kavo::net
