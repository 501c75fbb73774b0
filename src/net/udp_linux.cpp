#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

constexpr size_t kBatch = 64;

void askBuffer(int fd, int option, int forceOption, int bytes) {
  setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  int got = 0;
  socklen_t len = sizeof got;
  // Linux reports twice the size asked for; when it granted less than asked, a process allowed to
  // (CAP_NET_ADMIN) may go past the system's cap with the FORCE variant.
  if (getsockopt(fd, SOL_SOCKET, option, &got, &len) == 0 && got / 2 < bytes)
    setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes);
}

Result<int> bufferSize(const std::shared_ptr<SocketHandle>& h, int option) {
  if (!h) return errClosed;
  SocketHandle::Use use(*h);
  if (!use) return errClosed;
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(static_cast<int>(use.native()), SOL_SOCKET, option, &got, &len) != 0)
    return osError("udp: leyendo el tamaño del búfer", errno);
  return got;
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const AddrPort& local) {
  return bindSocket(local, false);
}

Result<UdpSocket> UdpSocket::bindShared(const AddrPort& local) {
  return bindSocket(local, true);
}

Result<UdpSocket> UdpSocket::bindSocket(const AddrPort& local, bool sharedPort) {
  if (!local.addr().is4()) return errorf("udp: solo se admite IPv4: {}", local);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError("udp: creando el socket", errno);
  auto handle = std::make_shared<SocketHandle>(fd);
  int on = 1;
  if (sharedPort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return osError("udp: compartiendo el puerto", errno);
  sockaddr_storage sa;
  socklen len = toSockaddr(local, sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return osError(fmt::format("udp: no se puede escuchar en {}", local), errno);
  return UdpSocket(std::move(handle));
}

AddrPort UdpSocket::localAddr() const {
  if (!handle_) return {};
  SocketHandle::Use use(*handle_);
  if (!use) return {};
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(static_cast<int>(use.native()), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(reinterpret_cast<sockaddr*>(&sa));
}

Result<void> UdpSocket::setBufferSizes(int receiveBytes, int sendBytes) {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  int fd = static_cast<int>(use.native());
  askBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, receiveBytes);
  askBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, sendBytes);
  return ok();
}

Result<int> UdpSocket::receiveBufferSize() const {
  return bufferSize(handle_, SO_RCVBUF);
}
Result<int> UdpSocket::sendBufferSize() const {
  return bufferSize(handle_, SO_SNDBUF);
}

Result<void> UdpSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  if (setsockopt(static_cast<int>(use.native()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return osError("udp: fijando el tiempo de espera", errno);
  return ok();
}

Result<void> UdpSocket::sendBatch(std::span<const std::span<const uint8_t>> datagrams,
                                  const AddrPort& to) const {
  auto dst = destination(to);
  if (!dst) return dst.error();
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  sockaddr_storage sa;
  socklen salen = toSockaddr(*dst, sa);

  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  size_t done = 0;
  while (done < datagrams.size()) {
    size_t n = std::min(kBatch, datagrams.size() - done);
    for (size_t i = 0; i < n; i++) {
      iovs[i] = {const_cast<uint8_t*>(datagrams[done + i].data()), datagrams[done + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &sa;
      msgs[i].msg_hdr.msg_namelen = salen;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(static_cast<int>(use.native()), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (handle_->closed()) return errClosed;
    if (sent < 0) return osError(fmt::format("udp: enviando a {}", to), errno);
    done += static_cast<size_t>(sent);
  }
  return ok();
}

Result<size_t> UdpSocket::receiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<AddrPort> from) const {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  size_t n = std::min({kBatch, bufs.size(), sizes.size(), from.size()});
  if (n == 0) return size_t{0};
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage names[kBatch];
  for (size_t i = 0; i < n; i++) {
    iovs[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int got =
        recvmmsg(static_cast<int>(use.native()), msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    // Closing shuts the socket down, which makes a blocked call return at once.
    if (handle_->closed()) return errClosed;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return osError("udp: recibiendo", errno);
    for (int i = 0; i < got; i++) {
      sizes[i] = std::min<size_t>(msgs[i].msg_len, bufs[i].size());
      from[i] = fromSockaddr(reinterpret_cast<sockaddr*>(&names[i]));
    }
    return static_cast<size_t>(got);
  }
}

size_t UdpSocket::batchSize() {
  return kBatch;
}

}  // namespace kavo::net
