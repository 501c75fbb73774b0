#include <winsock2.h>

#include <windows.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

SOCKET sock(const SocketHandle::Use& use) {
  return static_cast<SOCKET>(use.native());
}

Result<int> bufferSize(const std::shared_ptr<SocketHandle>& h, int option) {
  if (!h) return errClosed;
  SocketHandle::Use use(*h);
  if (!use) return errClosed;
  int got = 0;
  int len = sizeof got;
  if (getsockopt(sock(use), SOL_SOCKET, option, reinterpret_cast<char*>(&got), &len) != 0)
    return osError("udp: leyendo el tamaño del búfer", WSAGetLastError());
  return got;
}

// Errors that a receive on an unconnected socket reports for an earlier send (ICMP messages) and
// that say nothing about the socket itself: the next datagram is read instead.
bool isStaleReport(int code) {
  return code == WSAECONNRESET || code == WSAENETRESET;
}

}  // namespace

Result<UdpSocket> UdpSocket::bindShared(const AddrPort& local) {
  return bindSocket(local, true);
}

Result<UdpSocket> UdpSocket::bind(const AddrPort& local) {
  return bindSocket(local, false);
}

// Windows has no port shared out by sender (its SO_REUSEADDR lets any socket take the port over).
Result<UdpSocket> UdpSocket::bindSocket(const AddrPort& local, bool sharedPort) {
  if (sharedPort) return errorf("udp: no se puede compartir el puerto {} en este sistema", local.port());
  if (!local.addr().is4()) return errorf("udp: solo se admite IPv4: {}", local);
  if (auto ready = socketsReady(); !ready) return ready.error();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return osError("udp: creando el socket", WSAGetLastError());
  auto handle = std::make_shared<SocketHandle>(static_cast<SocketHandle::Native>(s));
  // Without this, an ICMP port-unreachable for an earlier send makes the next receive fail.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  sockaddr_storage sa;
  socklen len = toSockaddr(local, sa);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return osError(fmt::format("udp: no se puede escuchar en {}", local), WSAGetLastError());
  return UdpSocket(std::move(handle), std::make_shared<Offloads>());
}

AddrPort UdpSocket::localAddr() const {
  if (!handle_) return {};
  SocketHandle::Use use(*handle_);
  if (!use) return {};
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getsockname(sock(use), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(reinterpret_cast<sockaddr*>(&sa));
}

Result<void> UdpSocket::setBufferSizes(int receiveBytes, int sendBytes) {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  setsockopt(sock(use), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBytes),
             sizeof receiveBytes);
  setsockopt(sock(use), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBytes), sizeof sendBytes);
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
  DWORD ms = static_cast<DWORD>(timeout.count());
  if (setsockopt(sock(use), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return osError("udp: fijando el tiempo de espera", WSAGetLastError());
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
  for (auto d : datagrams) {
    int sent = ::sendto(sock(use), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                        reinterpret_cast<sockaddr*>(&sa), salen);
    if (handle_->closed()) return errClosed;
    if (sent == SOCKET_ERROR) return osError(fmt::format("udp: enviando a {}", to), WSAGetLastError());
  }
  return ok();
}

Result<size_t> UdpSocket::receiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<AddrPort> from) const {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (bufs.empty() || sizes.empty() || from.empty()) return size_t{0};
  std::span<uint8_t> buf = bufs[0];
  for (;;) {
    sockaddr_storage sa{};
    int salen = sizeof sa;
    int got = ::recvfrom(sock(use), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                         reinterpret_cast<sockaddr*>(&sa), &salen);
    // Closing cancels the pending receive, which then fails with an "aborted" code.
    if (handle_->closed()) return errClosed;
    if (got == SOCKET_ERROR) {
      int code = WSAGetLastError();
      if (isStaleReport(code)) continue;
      // Windows fails a datagram longer than the buffer but still fills the buffer; Linux cuts it.
      if (code != WSAEMSGSIZE) return osError("udp: recibiendo", code);
      got = static_cast<int>(buf.size());
    }
    sizes[0] = static_cast<size_t>(got);
    from[0] = fromSockaddr(reinterpret_cast<sockaddr*>(&sa));
    return size_t{1};
  }
}

size_t UdpSocket::batchSize() {
  return 1;
}

// Windows gets plain reads: no coalesced runs.
bool UdpSocket::enableCoalescing() const {
  return false;
}

Result<size_t> UdpSocket::receiveRuns(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<size_t> segments, std::span<AddrPort> from) const {
  auto n = receiveBatch(bufs, sizes, from);
  if (n) std::fill_n(segments.begin(), std::min(*n, segments.size()), size_t{0});
  return n;
}

}  // namespace kavo::net
