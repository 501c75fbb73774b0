// The platform-independent part of UdpSocket; udp_linux.cpp and udp_windows.cpp do the rest.
#include "net/udp.h"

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

}  // namespace kavo::net
