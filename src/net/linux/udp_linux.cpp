#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/sock.h"
#include "net/syscalls.h"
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

}  // namespace

// Kernels since 4.18 know UDP_SEGMENT; reading it is how to ask without sending anything.
bool kernelSegments(NativeSocket s) {
  int size = 0;
  return getOption(s, SOL_UDP, UDP_SEGMENT, size);
}

void askBuffer(NativeSocket s, int option, int bytes) {
  (void)setOption(s, SOL_SOCKET, option, bytes);  // what was granted is read back next
  int got = 0;
  // Linux reports twice the size asked for; when it granted less than asked, a process allowed to
  // (CAP_NET_ADMIN) may go past the system's cap with the FORCE variant.
  const int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  if (getOption(s, SOL_SOCKET, option, got) && got / 2 < bytes) (void)setOption(s, SOL_SOCKET, force, bytes);
}

void prepareDatagramSocket(NativeSocket) {}

bool setReceiveTimeoutOption(NativeSocket s, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  return setOption(s, SOL_SOCKET, SO_RCVTIMEO, tv);
}

Result<void> UdpSocket::sendAll(std::span<const std::span<const uint8_t>> headers,
                                std::span<const std::span<const uint8_t>> datagrams, SendTarget& target,
                                const AddrPort& to) const {
  mmsghdr msgs[kBatch];
  iovec iovs[kMaxIovecs];
  IntControl controls[kBatch];
  size_t carried[kBatch];                      // datagrams in each message
  size_t segmentSize = 0;                      // of the first message, when it is segmented
  const size_t per = headers.empty() ? 1 : 2;  // buffers per datagram
  size_t done = 0;
  while (done < datagrams.size()) {
    const size_t segmentMax = offloads_->segmentMax.load(std::memory_order_relaxed);
    size_t n = 0, used = 0, at = done;
    while (n < kBatch && at < datagrams.size() && used + per <= kMaxIovecs) {
      const auto rest = datagrams.subspan(at);
      const auto restHeaders = headers.empty() ? headers : headers.subspan(at);
      const size_t run =
          segmentMax
              ? segmentRun(restHeaders, rest, std::min(kMaxSegments, (kMaxIovecs - used) / per), segmentMax)
              : 1;
      msgs[n] = {};
      msghdr& h = msgs[n].msg_hdr;
      h.msg_name = &target.name;
      h.msg_namelen = target.nameLen;
      h.msg_iov = &iovs[used];
      h.msg_iovlen = run * per;
      for (size_t j = 0; j < run; ++j) {
        if (per == 2) iovs[used++] = {const_cast<uint8_t*>(restHeaders[j].data()), restHeaders[j].size()};
        iovs[used++] = {const_cast<uint8_t*>(rest[j].data()), rest[j].size()};
      }
      const size_t size = rest[0].size() + (per == 2 ? restHeaders[0].size() : 0);
      if (run > 1) putSegmentSize(h, controls[n], size);
      if (n == 0) segmentSize = run > 1 ? size : 0;
      carried[n++] = run;
      at += run;
    }
    int sent = sendmmsg(nativeOf(target.use), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (handle_->closed()) return errClosed;
    if (sent < 0 && segmentSize > 0 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE)) {
      // The path cannot take these segmented sends: with no checksum offload (EIO) it takes none;
      // EINVAL or EMSGSIZE (IPv6, as the kernel has it) says the segments are larger than the
      // path carries (or the socket has no checksums, which smaller segments then find out too).
      // This run and what is refused from now on goes as plain datagrams.
      offloads_->refuse(segmentSize, errno == EIO);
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
  return setOption(nativeOf(use), SOL_UDP, UDP_GRO, on);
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
    int got = recvmmsg(nativeOf(use), msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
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
