// The platform-independent part of UdpSocket; udp_linux.cpp and udp_windows.cpp do the rest.
#include "net/udp.h"

#include <algorithm>
#include <cstring>

#include "net/sock.h"

namespace kavo::net {

Result<AddrPort> UdpSocket::destination(const AddrPort& to) {
  AddrPort dst(to.addr().unmap(), to.port());
  if (!dst.addr().is4()) return errorf("udp: dirección de destino no IPv4: {}", to);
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

bool UdpSocket::segmentsOnSend() const {
  return offloads_ && offloads_->segment.load(std::memory_order_relaxed);
}

size_t UdpSocket::segmentRun(std::span<const std::span<const uint8_t>> datagrams, size_t maxRun) {
  // The kernel cuts a segmented send into datagrams of the first one's size, the last one
  // possibly shorter, and the whole must fit in one IPv4 UDP datagram.
  constexpr size_t kMaxBytes = 65535 - 20 - 8;
  if (datagrams.empty() || datagrams[0].empty()) return 1;
  const size_t size = datagrams[0].size();
  size_t n = 1, total = size;
  while (n < datagrams.size() && n < maxRun) {
    const size_t next = datagrams[n].size();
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
