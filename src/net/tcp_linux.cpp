// TCP on Linux: non-blocking sockets, poll() for deadlines; closing shuts the socket down, which
// wakes a poll in another thread.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/tcp.h"

namespace kavo::net {
namespace {

int fdOf(const SocketHandle::Use& use) {
  return static_cast<int>(use.native());
}

// Milliseconds until `deadline` for poll(): -1 without a deadline, 0 once it has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class Wait { ready, timeout, failed };

// Waits until the socket is ready for `events` or the deadline passes.
Wait waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::failed;
  }
}

Error timeoutIn(std::string_view what) {
  return errorf("{}: {}", what, errTimeout);
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

AddrPort socketName(const std::shared_ptr<SocketHandle>& h, bool peer) {
  SocketHandle::Use use(*h);
  if (!use) return {};
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  int rc = peer ? getpeername(fdOf(use), p, &len) : getsockname(fdOf(use), p, &len);
  return rc == 0 ? fromSockaddr(p) : AddrPort();
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpConnector::connect(const AddrPort& to, Deadline deadline) {
  std::string what = fmt::format("tcp: conectando con {}", to);
  sockaddr_storage sa;
  socklen salen = toSockaddr(to, sa);
  if (salen == 0) return errorf("{}: dirección no válida", what);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError(what, errno);
  auto handle = std::make_shared<SocketHandle>(fd);
  if (!track(handle)) return errClosed;
  struct Untrack {
    TcpConnector* c;
    ~Untrack() { c->untrack(); }
  } untrack{this};

  SocketHandle::Use use(*handle);
  if (!use) return errClosed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    if (errno != EINPROGRESS) return osError(what, errno);
    Wait w = waitFor(fd, POLLOUT, deadline);
    if (handle->closed()) return errClosed;
    if (w == Wait::timeout) return timeoutIn(what);
    if (w == Wait::failed) return osError(what, errno);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return osError(what, err);
  }
  setNoDelay(fd);
  return std::unique_ptr<TcpStream>(new TcpStream(handle));
}

Result<size_t> TcpStream::read(std::span<uint8_t> buf) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  for (;;) {
    ssize_t n = ::recv(fdOf(use), buf.data(), buf.size(), 0);
    if (handle_->closed()) return errClosed;
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errEof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("tcp: leyendo", errno);
    Wait w = waitFor(fdOf(use), POLLIN, readDeadline_.load());
    if (handle_->closed()) return errClosed;
    if (w == Wait::timeout) return timeoutIn("tcp: leyendo");
    if (w == Wait::failed) return osError("tcp: leyendo", errno);
  }
}

Result<void> TcpStream::write(ByteView data) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  while (!data.empty()) {
    ssize_t n = ::send(fdOf(use), data.data(), data.size(), MSG_NOSIGNAL);
    if (handle_->closed()) return errClosed;
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("tcp: escribiendo", errno);
    Wait w = waitFor(fdOf(use), POLLOUT, writeDeadline_.load());
    if (handle_->closed()) return errClosed;
    if (w == Wait::timeout) return timeoutIn("tcp: escribiendo");
    if (w == Wait::failed) return osError("tcp: escribiendo", errno);
  }
  return ok();
}

Result<void> TcpStream::closeWrite() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (::shutdown(fdOf(use), SHUT_WR) != 0) return osError("tcp: cerrando la escritura", errno);
  return ok();
}

Result<void> TcpStream::setKeepAlive(std::chrono::seconds period) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  int on = 1, secs = static_cast<int>(period.count());
  int fd = fdOf(use);
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return osError("tcp: activando keep-alive", errno);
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
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError(what, errno);
  auto handle = std::make_shared<SocketHandle>(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0 || ::listen(fd, backlog) != 0)
    return osError(what, errno);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(handle)));
}

Result<std::unique_ptr<TcpStream>> TcpListener::accept() {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  for (;;) {
    int fd = ::accept4(fdOf(use), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle_->closed()) {
      if (fd >= 0) ::close(fd);
      return errClosed;
    }
    if (fd >= 0) {
      setNoDelay(fd);
      return std::unique_ptr<TcpStream>(new TcpStream(std::make_shared<SocketHandle>(fd)));
    }
    // A connection that was reset while queued, or a signal: wait for the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return osError("tcp: aceptando", errno);
  }
}

AddrPort TcpListener::localAddr() const {
  return socketName(handle_, false);
}

}  // namespace kavo::net
