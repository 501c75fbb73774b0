#include <winsock2.h>

#include <windows.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/sock.h"
#include "net/syscalls.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

// Errors that a receive on an unconnected socket reports for an earlier send (ICMP messages) and
// that say nothing about the socket itself: the next datagram is read instead.
bool isStaleReport(int code) {
  return code == WSAECONNRESET || code == WSAENETRESET;
}

}  // namespace

// Without this, an ICMP port-unreachable for an earlier send makes the next receive fail.
void prepareDatagramSocket(NativeSocket s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

// Windows sends plain datagrams: no segmented sends.
bool kernelSegments(NativeSocket) {
  return false;
}

void askBuffer(NativeSocket s, int option, int bytes) {
  (void)setOption(s, SOL_SOCKET, option, bytes);  // the size granted is for the caller to read back
}

bool setReceiveTimeoutOption(NativeSocket s, std::chrono::milliseconds timeout) {
  return setOption(s, SOL_SOCKET, SO_RCVTIMEO, static_cast<DWORD>(timeout.count()));
}

Result<void> UdpSocket::sendAll(std::span<const std::span<const uint8_t>> headers,
                                std::span<const std::span<const uint8_t>> datagrams, SendTarget& target,
                                const AddrPort& to) const {
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // One datagram from up to two buffers: its header, if any, then its bytes.
    WSABUF bufs[2];
    DWORD count = 0;
    auto add = [&](std::span<const uint8_t> b) {
      bufs[count].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()));
      bufs[count++].len = static_cast<ULONG>(b.size());
    };
    if (!headers.empty()) add(headers[i]);
    add(datagrams[i]);
    DWORD sent = 0;
    int r = ::WSASendTo(nativeOf(target.use), bufs, count, &sent, 0,
                        reinterpret_cast<sockaddr*>(&target.name), target.nameLen, nullptr, nullptr);
    if (handle_->closed()) return errClosed;
    if (r == SOCKET_ERROR) return osError(fmt::format("udp: enviando a {}", to), WSAGetLastError());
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
    int got = ::recvfrom(nativeOf(use), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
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
