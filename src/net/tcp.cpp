// The TCP types, written once for both platforms; tcp_linux.cpp and tcp_windows.cpp hold the
// system calls that differ (connecting, reading, writing, keep-alive, accepting).
#include "net/tcp.h"

#include "net/errors.h"
#include "net/sock.h"
#include "net/syscalls.h"

namespace kavo::net {
namespace {

void setNoDelay(NativeSocket s) {
  (void)setOption(s, IPPROTO_TCP, TCP_NODELAY, 1);  // only latency depends on it
}

}  // namespace

TcpStream::TcpStream(std::shared_ptr<SocketHandle> handle) : handle_(std::move(handle)) {}

TcpStream::~TcpStream() {
  (void)close();  // nobody is left to hear of a failed close
}

Result<void> TcpStream::close() {
  return handle_->close();
}

Result<std::unique_ptr<TcpStream>> TcpStream::connect(const AddrPort& to, Deadline deadline) {
  TcpConnector connector;
  return connector.connect(to, deadline);
}

Result<void> TcpStream::closeWrite() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (::shutdown(nativeOf(use), kShutWrite) != 0)
    return osError("tcp: cerrando la escritura", lastSocketError());
  return ok();
}

AddrPort TcpStream::localAddr() const {
  return socketName(*handle_, false);
}
AddrPort TcpStream::remoteAddr() const {
  return socketName(*handle_, true);
}

Result<std::unique_ptr<TcpStream>> TcpConnector::connect(const AddrPort& to, Deadline deadline) {
  std::string what = fmt::format("tcp: conectando con {}", to);
  sockaddr_storage sa;
  socklen salen = toSockaddr(to, sa);
  if (salen == 0) return errorf("{}: dirección no válida", what);
  auto handle = openStreamSocket(sa.ss_family, what);
  if (!handle) return handle.error();
  if (!track(*handle)) return errClosed;
  struct Untrack {
    TcpConnector* c;
    ~Untrack() { c->untrack(); }
  } untrack{this};

  SocketHandle::Use use(**handle);
  if (!use) return errClosed;
  if (auto connected = connectWithin(use, **handle, sa, salen, deadline, what); !connected)
    return connected.error();
  setNoDelay(nativeOf(use));
  return std::unique_ptr<TcpStream>(new TcpStream(*handle));
}

bool TcpConnector::track(const std::shared_ptr<SocketHandle>& socket) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  current_ = socket;
  return true;
}

void TcpConnector::untrack() {
  std::lock_guard lock(mu_);
  current_.reset();
}

void TcpConnector::cancel() {
  std::shared_ptr<SocketHandle> socket;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    socket = current_;
  }
  if (socket) (void)socket->close();  // abandons the attempt; its own error is of no interest
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const AddrPort& local, int backlog) {
  std::string what = fmt::format("tcp: no se puede escuchar en {}", local);
  sockaddr_storage sa;
  socklen salen = toSockaddr(local, sa);
  if (salen == 0) return errorf("{}: dirección no válida", what);
  auto handle = openSocket(sa.ss_family, SOCK_STREAM, what);
  if (!handle) return handle.error();
  NativeSocket s = static_cast<NativeSocket>(SocketHandle::Use(**handle).native());
  (void)setOption(s, SOL_SOCKET, kListenerAddressOption, 1);  // bind says what matters
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), salen) != 0 || ::listen(s, backlog) != 0)
    return osError(what, lastSocketError());
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*handle)));
}

TcpListener::~TcpListener() {
  (void)close();  // nobody is left to hear of a failed close
}

Result<void> TcpListener::close() {
  return handle_->close();
}

Result<std::unique_ptr<TcpStream>> TcpListener::accept() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  for (;;) {
    SocketHandle::Native s = acceptOne(nativeOf(use));
    if (handle_->closed()) {
      if (s != SocketHandle::kInvalid) closeNative(s);
      return errClosed;
    }
    if (s != SocketHandle::kInvalid) {
      setNoDelay(static_cast<NativeSocket>(s));
      return std::unique_ptr<TcpStream>(new TcpStream(std::make_shared<SocketHandle>(s)));
    }
    int code = lastSocketError();
    if (acceptAgain(code)) continue;
    return osError("tcp: aceptando", code);
  }
}

AddrPort TcpListener::localAddr() const {
  return socketName(*handle_, false);
}

}  // namespace kavo::net
