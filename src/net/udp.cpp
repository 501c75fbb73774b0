// UdpSocket and UdpReader, written once for both platforms; udp_linux.cpp and udp_windows.cpp
// hold the system calls that differ (batched sends and receives, offloads, buffer and time-out
// options).
#include "net/udp.h"

#include <algorithm>
#include <cstring>

#include "net/sock.h"
#include "net/syscalls.h"

namespace kavo::net {

Result<UdpSocket> UdpSocket::bind(const AddrPort& local) {
  return bindSocket(local, false);
}

Result<UdpSocket> UdpSocket::bindShared(const AddrPort& local) {
  return bindSocket(local, true);
}

Result<UdpSocket> UdpSocket::bindSocket(const AddrPort& local, bool sharedPort) {
  if (sharedPort && !kSharesPortBySender)
    return errorf("udp: no se puede compartir el puerto {} en este sistema", local.port());
  const AddrPort at(local.addr().unmap(), local.port());
  if (!at.valid()) return errorf("udp: dirección local no válida: {}", local);
  const bool ipv6 = at.addr().is6();
  auto handle = openSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, "udp: creando el socket");
  if (!handle) return handle.error();
  NativeSocket s = static_cast<NativeSocket>(SocketHandle::Use(**handle).native());
  prepareDatagramSocket(s);
  // IPv6 only, everywhere (the default differs between systems): IPv4 has a socket of its own.
  if (ipv6 && !setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    return osError("udp: limitando el socket a IPv6", lastSocketError());
  if (sharedPort && !setOption(s, SOL_SOCKET, kSharePortOption, 1))
    return osError("udp: compartiendo el puerto", lastSocketError());
  sockaddr_storage sa;
  socklen len = toSockaddr(at, sa);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return osError(fmt::format("udp: no se puede escuchar en {}", local), lastSocketError());
  auto offloads = std::make_shared<Offloads>();
  offloads->segmentMax = kernelSegments(s) ? SIZE_MAX : 0;
  return UdpSocket(std::move(*handle), std::move(offloads), ipv6);
}

AddrPort UdpSocket::localAddr() const {
  if (!handle_) return {};
  return socketName(*handle_, false);
}

Result<void> UdpSocket::setBufferSizes(int receiveBytes, int sendBytes) {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  askBuffer(nativeOf(use), SO_RCVBUF, receiveBytes);
  askBuffer(nativeOf(use), SO_SNDBUF, sendBytes);
  return ok();
}

Result<void> UdpSocket::sendBatch(std::span<const std::span<const uint8_t>> datagrams,
                                  const AddrPort& to) const {
  return sendBatch({}, datagrams, to);
}

Result<void> UdpSocket::sendBatch(std::span<const std::span<const uint8_t>> headers,
                                  std::span<const std::span<const uint8_t>> datagrams,
                                  const AddrPort& to) const {
  if (!headers.empty() && headers.size() != datagrams.size())
    return errorf("udp: {} cabeceras para {} datagramas", headers.size(), datagrams.size());
  auto dst = destination(to);
  if (!dst) return dst.error();
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  SendTarget target{use, {}, 0};
  target.nameLen = toSockaddr(*dst, target.name);
  return sendAll(headers, datagrams, target, to);
}

Result<void> UdpSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  if (!handle_) return errClosed;
  SocketHandle::Use use(*handle_);
  if (!use) return errClosed;
  if (!setReceiveTimeoutOption(nativeOf(use), timeout))
    return osError("udp: fijando el tiempo de espera", lastSocketError());
  return ok();
}

Result<AddrPort> UdpSocket::destination(const AddrPort& to) const {
  AddrPort dst(to.addr().unmap(), to.port());
  if (ipv6_ && !dst.addr().is6()) return errorf("udp: dirección de destino no IPv6: {}", to);
  if (!ipv6_ && !dst.addr().is4()) return errorf("udp: dirección de destino no IPv4: {}", to);
  return dst;
}

Result<void> UdpSocket::sendTo(std::span<const uint8_t> datagram, const AddrPort& to) const {
  std::span<const uint8_t> one[] = {datagram};
  return sendBatch(one, to);
}

Result<UdpSocket::Received> UdpSocket::receiveFrom(std::span<uint8_t> buf) const {
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  AddrPort from[1];
  auto n = receiveBatch(bufs, sizes, from);
  if (!n) return n.error();
  return Received{sizes[0], from[0]};
}

Result<void> UdpSocket::close() {
  if (!handle_) return ok();
  return handle_->close();
}

bool UdpSocket::closed() const {
  return !handle_ || handle_->closed();
}

intptr_t UdpSocket::waitHandle() const {
  if (!handle_) return -1;
  SocketHandle::Use use(*handle_);
  return use ? use.native() : -1;
}

bool UdpSocket::segmentsOnSend(size_t size) const {
  return offloads_ && size <= offloads_->segmentMax.load(std::memory_order_relaxed);
}

void UdpSocket::Offloads::refuse(size_t size, bool anySize) {
  const size_t limit = anySize || size == 0 ? 0 : size - 1;
  size_t now = segmentMax.load(std::memory_order_relaxed);
  while (limit < now && !segmentMax.compare_exchange_weak(now, limit, std::memory_order_relaxed)) {
  }
}

size_t UdpSocket::segmentRun(std::span<const std::span<const uint8_t>> headers,
                             std::span<const std::span<const uint8_t>> datagrams, size_t maxRun,
                             size_t maxSize) {
  // The kernel cuts a segmented send into datagrams of the first one's size, the last one
  // possibly shorter, and the whole must fit in one UDP datagram (IPv4's limit, the lower one).
  constexpr size_t kMaxBytes = 65535 - 20 - 8;
  auto sizeOf = [&](size_t i) { return datagrams[i].size() + (headers.empty() ? 0 : headers[i].size()); };
  if (datagrams.empty() || sizeOf(0) == 0 || sizeOf(0) > maxSize) return 1;
  const size_t size = sizeOf(0);
  size_t n = 1, total = size;
  while (n < datagrams.size() && n < maxRun) {
    const size_t next = sizeOf(n);
    if (next == 0 || next > size || total + next > kMaxBytes) break;
    total += next;
    ++n;
    if (next < size) break;
  }
  return n;
}

UdpReader::UdpReader(UdpSocket sock) : sock_(std::move(sock)) {
  coalescing_ = sock_.enableCoalescing();
  if (!coalescing_) return;
  storage_.resize(kRuns * kRunBytes);
  for (size_t i = 0; i < kRuns; ++i) runs_.emplace_back(storage_.data() + i * kRunBytes, kRunBytes);
  runSizes_.resize(kRuns);
  segments_.resize(kRuns);
  runFrom_.resize(kRuns);
}

Result<size_t> UdpReader::receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<AddrPort> from) {
  if (!coalescing_) return sock_.receiveBatch(bufs, sizes, from);
  const size_t room = std::min({bufs.size(), sizes.size(), from.size()});
  if (room == 0) return size_t{0};
  if (next_ == held_) {
    auto got = sock_.receiveRuns(runs_, runSizes_, segments_, runFrom_);
    if (!got) return got.error();
    held_ = *got;
    next_ = offset_ = 0;
  }
  return handOut(bufs.first(room), sizes, from);
}

Result<size_t> UdpReader::receiveRuns(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                                      std::span<size_t> segments, std::span<AddrPort> from) {
  auto got =
      coalescing_ ? sock_.receiveRuns(runs, sizes, segments, from) : sock_.receiveBatch(runs, sizes, from);
  if (!got) return got.error();
  for (size_t i = 0; i < *got; ++i) {
    if (!coalescing_ || segments[i] >= sizes[i]) segments[i] = 0;
  }
  return got;
}

size_t UdpReader::handOut(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          std::span<AddrPort> from) {
  size_t n = 0;
  while (n < bufs.size() && next_ < held_) {
    const size_t total = runSizes_[next_];
    const size_t segment = segments_[next_] ? segments_[next_] : total;
    const size_t len = std::min(segment, total - offset_);
    const size_t copied = std::min(len, bufs[n].size());  // cut to the buffer, as a plain read does
    if (copied > 0) std::memcpy(bufs[n].data(), runs_[next_].data() + offset_, copied);
    sizes[n] = copied;
    from[n] = runFrom_[next_];
    ++n;
    offset_ += len;
    if (offset_ >= total) {
      ++next_;
      offset_ = 0;
    }
  }
  return n;
}

}  // namespace kavo::net
