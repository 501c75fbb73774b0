// TCP system calls on Linux: non-blocking streams, poll() for deadlines; closing shuts the socket
// down, which wakes a poll in another thread.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "net/errors.h"
#include "net/sock.h"
#include "net/syscalls.h"
#include "net/tcp.h"

namespace kavo::net {
namespace {

// Milliseconds until `deadline` for poll(): -1 without a deadline, 0 once it has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounds up so a wait never ends early: 0.4 ms left becomes 1, where rounding down would give 0
  // and report a timeout too soon. A deadline 5 ms gone gives -5, clamped to 0 because poll takes
  // a negative value as "wait forever".
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// ready means only that poll reported something, which includes errors and hang-ups; the caller's
// next system call tells which. After failed, errno still holds poll's error.
enum class Wait { ready, timeout, failed };

// Waits until the socket is ready for `events` or the deadline passes.
Wait waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Built again on each turn, with the time left recomputed, so repeated signals cannot stretch
    // the deadline.
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return Wait::ready;
    if (n == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::failed;
  }
}

// Wraps errTimeout with the name of the operation, keeping deadline errors in one form.
Error timeoutIn(std::string_view what) {
  return errorf("{}: {}", what, errTimeout);
}

}  // namespace

Result<std::shared_ptr<SocketHandle>> openStreamSocket(int family, std::string_view what) {
  return openSocket(family, SOCK_STREAM | SOCK_NONBLOCK, what);
}

// Starts the connect without blocking, then waits for the socket to become writable, which happens
// on success and on failure alike; SO_ERROR tells them apart. The socket must be non-blocking, or
// the deadline would not bound the first call.
Result<void> connectWithin(const SocketHandle::Use& use, const SocketHandle& handle,
                           const sockaddr_storage& to, socklen toLen, Deadline deadline,
                           std::string_view what) {
  int fd = nativeOf(use);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLen) == 0) return ok();
  if (errno != EINPROGRESS) return osError(what, errno);
  Wait w = waitFor(fd, POLLOUT, deadline);
  // Checked before the result of the wait: closing shuts the socket down and wakes poll, which
  // would otherwise pass for a finished connect.
  if (handle.closed()) return errClosed;
  if (w == Wait::timeout) return timeoutIn(what);
  if (w == Wait::failed) return osError(what, errno);
  int err = 0;
  (void)getOption(fd, SOL_SOCKET, SO_ERROR, err);  // err stays 0 if even this fails
  if (err != 0) return osError(what, err);
  return ok();
}

// Accepted sockets do not inherit the listener's non-blocking flag on Linux, so it is set here;
// read and write depend on EAGAIN to reach their deadline wait.
SocketHandle::Native acceptOne(NativeSocket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// A connection that was reset while queued, or a signal: wait for the next one.
bool acceptAgain(int code) {
  return code == EINTR || code == ECONNABORTED;
}

// Tries recv first and waits only when nothing is queued, so data already there is returned even
// after the deadline. buf must not be empty: recv would return 0, which counts as end of stream
// here.
Result<size_t> TcpStream::read(std::span<uint8_t> buf) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  for (;;) {
    ssize_t n = ::recv(nativeOf(use), buf.data(), buf.size(), 0);
    // Must come before the n == 0 test, since a local close also makes recv return 0 and would
    // look like the peer's end.
    if (handle_->closed()) return errClosed;
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errEof();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("tcp: leyendo", errno);
    Wait w = waitFor(nativeOf(use), POLLIN, readDeadline_.load());
    if (handle_->closed()) return errClosed;
    if (w == Wait::timeout) return timeoutIn("tcp: leyendo");
    if (w == Wait::failed) return osError("tcp: leyendo", errno);
  }
}

// Loops until everything is handed to the kernel. On an error part of the data may already be
// sent, and the count is not reported.
Result<void> TcpStream::write(ByteView data) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(nativeOf(use), data.data(), data.size(), MSG_NOSIGNAL);
    if (handle_->closed()) return errClosed;
    if (n >= 0) {
      // A send may take less than offered: 60 of 100 bytes leaves 40 for the next turn.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("tcp: escribiendo", errno);
    Wait w = waitFor(nativeOf(use), POLLOUT, writeDeadline_.load());
    if (handle_->closed()) return errClosed;
    if (w == Wait::timeout) return timeoutIn("tcp: escribiendo");
    if (w == Wait::failed) return osError("tcp: escribiendo", errno);
  }
  return ok();
}

Result<void> TcpStream::setKeepAlive(std::chrono::seconds period) {
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  int secs = static_cast<int>(period.count());
  int fd = nativeOf(use);
  // With 30 seconds, probing starts after 30 idle seconds and repeats every 30 while unanswered.
  // The chain stops at the first refusal, so errno belongs to that option, and options set before
  // it stay set.
  if (!setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) || !setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs) ||
      !setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs))
    return osError("tcp: activando keep-alive", errno);
  return ok();
}

}  // namespace kavo::net
