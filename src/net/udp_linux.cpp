#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/udp.h"

namespace kavo::net {
namespace {

constexpr size_t kBatch = 64;
// The most datagrams one segmented send carries (the kernel's UDP_MAX_SEGMENTS), and the most
// buffers one sendmmsg call is built from.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxIovecs = 256;

// Room for one control message of one int (UDP_GRO on receive; UDP_SEGMENT on send is smaller).
union IntControl {
  char buf[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// The segment size of a send: the kernel takes exactly 16 bits and refuses any other length.
void putSegmentSize(msghdr& h, IntControl& c, size_t size) {
  const uint16_t value = static_cast<uint16_t>(size);
  h.msg_control = c.buf;
  h.msg_controllen = CMSG_SPACE(sizeof value);
  cmsghdr* cm = CMSG_FIRSTHDR(&h);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(cm), &value, sizeof value);
}

// The segment size of a coalesced run from its control messages; 0 for a single datagram.
size_t runSegment(msghdr& h) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// Kernels since 4.18 know UDP_SEGMENT; reading it is how to ask without sending anything.
bool kernelSegments(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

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
  auto offloads = std::make_shared<Offloads>();
  offloads->segment = kernelSegments(fd);
  return UdpSocket(std::move(handle), std::move(offloads));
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
  iovec iovs[kMaxIovecs];
  IntControl controls[kBatch];
  size_t carried[kBatch];  // datagrams in each message
  size_t done = 0;
  while (done < datagrams.size()) {
    const bool segment = segmentsOnSend();
    size_t n = 0, used = 0, at = done;
    while (n < kBatch && at < datagrams.size() && used < kMaxIovecs) {
      const auto rest = datagrams.subspan(at);
      const size_t run = segment ? segmentRun(rest, std::min(kMaxSegments, kMaxIovecs - used)) : 1;
      msgs[n] = {};
      msghdr& h = msgs[n].msg_hdr;
      h.msg_name = &sa;
      h.msg_namelen = salen;
      h.msg_iov = &iovs[used];
      h.msg_iovlen = run;
      for (size_t j = 0; j < run; ++j)
        iovs[used + j] = {const_cast<uint8_t*>(rest[j].data()), rest[j].size()};
      if (run > 1) putSegmentSize(h, controls[n], rest[0].size());
      carried[n++] = run;
      used += run;
      at += run;
    }
    int sent = sendmmsg(static_cast<int>(use.native()), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (handle_->closed()) return errClosed;
    if (sent < 0 && carried[0] > 1 && (errno == EIO || errno == EINVAL)) {
      // The path cannot take segmented sends (no checksum offload, or segments larger than it
      // carries): this socket sends plain datagrams from now on, starting with this run.
      offloads_->segment.store(false, std::memory_order_relaxed);
      continue;
    }
    if (sent < 0) return osError(fmt::format("udp: enviando a {}", to), errno);
    for (int i = 0; i < sent; ++i) done += carried[i];
  }
  return ok();
}

Result<size_t> UdpSocket::receiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<AddrPort> from) const {
  // Without a reader the socket never coalesces, so every entry is one datagram.
  size_t segments[kBatch];
  return receiveRuns(bufs, sizes, segments, from);
}

size_t UdpSocket::batchSize() {
  return kBatch;
}

bool UdpSocket::enableCoalescing() const {
  if (!handle_) return false;
  SocketHandle::Use use(*handle_);
  if (!use) return false;
  int on = 1;
  return setsockopt(static_cast<int>(use.native()), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Result<size_t> UdpSocket::receiveRuns(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<size_t> segments, std::span<AddrPort> from) const {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  size_t n = std::min({kBatch, bufs.size(), sizes.size(), segments.size(), from.size()});
  if (n == 0) return size_t{0};
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage names[kBatch];
  IntControl controls[kBatch];
  for (size_t i = 0; i < n; i++) {
    iovs[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof names[i];
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].buf;
    h.msg_controllen = sizeof controls[i].buf;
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
      segments[i] = runSegment(msgs[i].msg_hdr);
      from[i] = fromSockaddr(reinterpret_cast<sockaddr*>(&names[i]));
    }
    return static_cast<size_t>(got);
  }
}

}  // namespace kavo::net
